#include "physics/dynamic_openxr_mjcf.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "config/config_access.h"
#include "config/user_cache.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

// ---- tables of the template

// Configuration finger name and the finger's name in the model.
struct XmlFingerEntry {
  const char* config_finger;
  const char* model_finger;
};

constexpr std::array<XmlFingerEntry, 5> kXmlFingers{{
    {"thumb", "thumb"},
    {"first", "index"},
    {"middle", "middle"},
    {"ring", "ring"},
    {"little", "little"},
}};

// A bone, the body at its far end (suffix after "<side>_<finger>_") and its
// collision capsule.
struct XmlBoneEntry {
  const char* bone;
  const char* thumb_child_suffix;  // null: the thumb has no such bone
  const char* child_suffix;
  const char* geom_suffix;
};

constexpr std::array<XmlBoneEntry, 4> kXmlBones{{
    {"metacarpal", "mcp_abduction_aux", "mcp_abduction_aux", "metacarpal_collision"},
    {"proximal", "distal", "intermediate", "proximal_collision"},
    {"intermediate", nullptr, "distal", "intermediate_collision"},
    {"distal", "tip", "tip", "distal_collision"},
}};

// A palm landmark of the template and the body that carries it.
struct PalmLandmarkTemplate {
  const char* landmark_key;  // leaf key under hand.anthropometry.palm_layout.landmarks_m
  const char* finger;        // configuration finger name
  const char* body_suffix;   // the palm body is "<side>_" + body_suffix
  Vec3 landmark;             // landmark position in the template (m)
  Vec3 base;                 // where the finger's metacarpal starts in the template (m)
};

constexpr std::array<PalmLandmarkTemplate, 5> kRightPalm{{
    {"thumb_cmc",
     "thumb",
     "thumb_cmc_abduction_aux",
     {0.01791378856, 0.02917817421, 0.02529839985},
     {0.01791378856, 0.02917817421, 0.02529839985}},
    {"first_mcp",
     "first",
     "index_metacarpal",
     {-0.0110400066222, 0.0373887227753, 0.0856472995507},
     {0.00155722315, 0.02107323706, 0.0147868637}},
    {"middle_mcp",
     "middle",
     "middle_metacarpal",
     {-0.0163691827829, 0.00946094353832, 0.0857296730851},
     {-0.002177313436, 0.00711954385, 0.01631873846}},
    {"ring_mcp",
     "ring",
     "ring_metacarpal",
     {-0.00970091940494, -0.0132089374615, 0.0813390002479},
     {-0.0005134355742, -0.006545122713, 0.01634769328}},
    {"little_mcp",
     "little",
     "little_cmc_opposition_aux",
     {0.00228678626667, -0.0376494808459, 0.0752327396856},
     {0.002478150884, -0.01898136921, 0.0152135836}},
}};

constexpr std::array<PalmLandmarkTemplate, 5> kLeftPalm{{
    {"thumb_cmc",
     "thumb",
     "thumb_cmc_abduction_aux",
     {-0.0179138016, 0.02917803824, 0.02529831976},
     {-0.0179138016, 0.02917803824, 0.02529831976}},
    {"first_mcp",
     "first",
     "index_metacarpal",
     {0.0110399799606, 0.0373887937421, 0.0856473292338},
     {-0.001557245036, 0.02107322961, 0.01478697266}},
    {"middle_mcp",
     "middle",
     "middle_metacarpal",
     {0.0163690540737, 0.00946093536779, 0.0857297262748},
     {0.002177304821, 0.007119543385, 0.01631883532}},
    {"ring_mcp",
     "ring",
     "ring_metacarpal",
     {0.00970092826314, -0.0132089553135, 0.0813390547869},
     {0.0005134225357, -0.006545126438, 0.01634766161}},
    {"little_mcp",
     "little",
     "little_cmc_opposition_aux",
     {-0.00228680375259, -0.0376494576257, 0.0752327896856},
     {-0.002478157403, -0.0189813748, 0.01521364041}},
}};

// ---- small vector helpers (the shared ones cover sum, difference and scale)

double dot(const Vec3& a, const Vec3& b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}

Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// ---- element and attribute search

struct ValueSpan {
  std::size_t begin;  // first character of the value text
  std::size_t end;    // one past its last character (the closing quote, or the text's end)
};

ValueSpan find_named_value(const std::string& text, std::string_view tag, std::string_view name,
                           std::string_view attribute) {
  std::string opening;
  opening.reserve(tag.size() + name.size() + 10);
  opening.append("<").append(tag).append(" name=\"").append(name).append("\"");
  const std::size_t element = text.find(opening);
  if (element == std::string::npos)
    throw std::runtime_error("Dynamic OpenXR XML missing " + std::string(name));
  const std::size_t tag_end = text.find('>', element);

  std::string key;
  key.reserve(attribute.size() + 2);
  key.append(attribute).append("=\"");
  const std::size_t found = text.find(key, element);
  if (found == std::string::npos || (tag_end != std::string::npos && found > tag_end))
    throw std::runtime_error("Dynamic OpenXR XML missing attribute " + std::string(attribute));
  const std::size_t begin = found + key.size();
  std::size_t end = text.find('"', begin);
  if (end == std::string::npos) end = text.size();
  return {begin, end};
}

// ---- publication

std::string read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Opens a temporary file that did not exist before (exclusive creation),
// binary, for writing; null when it exists already or cannot be made.
std::FILE* create_exclusive(const fs::path& path) {
#ifdef _WIN32
  return _wfopen(path.c_str(), L"wbx");
#else
  return std::fopen(path.c_str(), "wbx");
#endif
}

std::string temporary_suffix() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  return ".tmp-" + std::to_string(ns);
}

// Writes `text` into `final_path` through a uniquely named temporary file in
// the same folder and a rename, so the final path always names a complete
// file; no temporary file outlives a failure.
GeneratedFileIdentity publish_mujoco_cache_file(const fs::path& final_path,
                                                const std::string& text) {
  const fs::path folder = final_path.parent_path();
  const std::string name = final_path.filename().string();
  fs::path temporary;
  std::FILE* file = nullptr;
  // A name taken by a concurrent publication is skipped; the clock moves on.
  for (int attempt = 0; attempt < 16 && !file; ++attempt) {
    temporary = folder / (name + temporary_suffix());
    file = create_exclusive(temporary);
    std::error_code probe;
    if (!file && !fs::exists(temporary, probe)) break;
  }
  if (!file)
    throw std::runtime_error("cannot open MuJoCo cache temporary file: " + temporary.string());

  const bool written =
      std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0;
  const bool closed = std::fclose(file) == 0;
  std::error_code ec;
  if (!written || !closed) {
    fs::remove(temporary, ec);
    throw std::runtime_error("cannot write MuJoCo cache temporary file: " + temporary.string());
  }
  const GeneratedFileIdentity identity = generated_file_identity(temporary);

  fs::rename(temporary, final_path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(final_path, ignored);
    ec.clear();
    fs::rename(temporary, final_path, ec);
    if (ec) {
      fs::remove(temporary, ignored);
      throw std::runtime_error("cannot publish MuJoCo cache file: " + final_path.string());
    }
  }
  return identity;
}

}  // namespace

void read_mjcf_numbers(std::string_view value, double* out, std::size_t count) {
  std::istringstream in{std::string(value)};
  in.imbue(std::locale::classic());
  std::size_t i = 0;
  for (; i < count; ++i) {
    double v = 0.0;
    if (!(in >> v)) break;
    out[i] = v;
  }
  for (; i < count; ++i) out[i] = 0.0;
}

std::string format_mjcf_numbers(const double* values, std::size_t count) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out << ' ';
    out << values[i];
  }
  return out.str();
}

std::string read_named_element_attribute(const std::string& text, std::string_view tag,
                                         std::string_view name, std::string_view attribute) {
  const ValueSpan span = find_named_value(text, tag, name, attribute);
  return text.substr(span.begin, span.end - span.begin);
}

void set_named_element_attribute(std::string& text, std::string_view tag, std::string_view name,
                                 std::string_view attribute, std::string_view value) {
  const ValueSpan span = find_named_value(text, tag, name, attribute);
  text.replace(span.begin, span.end - span.begin, value);
}

Vec3 read_body_pos(const std::string& text, std::string_view body) {
  double v[3];
  read_mjcf_numbers(read_named_element_attribute(text, "body", body, "pos"), v, 3);
  return {v[0], v[1], v[2]};
}

void resolve_skin_file_paths(std::string& text, const fs::path& template_path) {
  static constexpr std::string_view kSkin = "<skin";
  static constexpr std::string_view kFile = "file=\"";
  const fs::path folder = template_path.parent_path();
  std::size_t pos = 0;
  for (;;) {
    const std::size_t skin = text.find(kSkin, pos);
    if (skin == std::string::npos) return;
    const std::size_t tag_end = text.find('>', skin);
    if (tag_end == std::string::npos) return;
    const std::size_t file = text.find(kFile, skin);
    if (file == std::string::npos || file > tag_end) {
      pos = tag_end + 1;
      continue;
    }
    const std::size_t begin = file + kFile.size();
    std::size_t end = text.find('"', begin);
    if (end == std::string::npos) end = text.size();
    const std::string value = text.substr(begin, end - begin);
    if (fs::path(value).is_absolute()) {
      pos = end + 1;
      continue;
    }
    const std::string resolved = fs::absolute(folder / value).lexically_normal().generic_string();
    text.replace(begin, end - begin, resolved);
    pos = begin + resolved.size();
  }
}

GeneratedMujocoModel generate_dynamic_mujoco_model(const fs::path& template_path,
                                                   const Config& config, const std::string& side) {
  GeneratedMujocoModel result;
  result.path = template_path;
  if (config_get_string(config, "hand.type") != "dynamic_openxr_hand") return result;
  if (!config_has(config, "hand.anthropometry.enabled") ||
      !config_get_bool(config, "hand.anthropometry.enabled"))
    return result;

  std::string text = read_whole_file(template_path);
  resolve_skin_file_paths(text, template_path);

  bool bone_rewritten = false;
  for (const XmlFingerEntry& finger : kXmlFingers) {
    const bool thumb = std::string_view(finger.config_finger) == "thumb";
    for (const XmlBoneEntry& bone : kXmlBones) {
      const char* child_suffix = thumb ? bone.thumb_child_suffix : bone.child_suffix;
      if (!child_suffix) continue;
      const std::string key =
          std::string("hand.anthropometry.fingers.") + finger.config_finger + "." + bone.bone;
      if (!config_has(config, key)) continue;
      const double length = config_get_double(config, key);
      const std::string stem = side + "_" + finger.model_finger + "_";
      const std::string body = stem + child_suffix;
      const std::string geom = stem + bone.geom_suffix;

      const Vec3 v = read_body_pos(text, body);
      const double norm = vec3_norm(v);
      if (!(norm > 1e-12))
        throw std::runtime_error("Dynamic OpenXR XML has zero bone vector: " + body);
      const double k = length / norm;
      const double pos[3] = {k * v.x, k * v.y, k * v.z};
      set_named_element_attribute(text, "body", body, "pos", format_mjcf_numbers(pos, 3));

      double fromto[6];
      read_mjcf_numbers(read_named_element_attribute(text, "geom", geom, "fromto"), fromto, 6);
      for (double& c : fromto) c *= k;
      set_named_element_attribute(text, "geom", geom, "fromto", format_mjcf_numbers(fromto, 6));
      bone_rewritten = true;
    }
  }

  const bool palm = config_has(config, "hand.anthropometry.palm_layout.enabled") &&
                    config_get_bool(config, "hand.anthropometry.palm_layout.enabled");
  if (palm) {
    const auto& table = side == "right" ? kRightPalm : kLeftPalm;
    // Palm axes of the template: y toward the middle landmark, x across the
    // palm from the little toward the first landmark, z = x × y.
    const Vec3& first = table[1].landmark;
    const Vec3& middle = table[2].landmark;
    const Vec3& little = table[4].landmark;
    const Vec3 y = vec3_scale(middle, 1.0 / vec3_norm(middle));
    const Vec3 across = vec3_sub(first, little);
    const Vec3 x_raw = vec3_sub(across, vec3_scale(y, dot(across, y)));
    const Vec3 x = vec3_scale(x_raw, 1.0 / vec3_norm(x_raw));
    const Vec3 z = cross(x, y);

    for (const PalmLandmarkTemplate& entry : table) {
      const std::string key =
          std::string("hand.anthropometry.palm_layout.landmarks_m.") + entry.landmark_key;
      const std::vector<double> l = config_get_double_list(config, key);
      if (l.size() != 2)
        throw std::runtime_error("Dynamic OpenXR palm landmark must contain two values");
      const Vec3 target = vec3_add(vec3_add(vec3_scale(x, l[0]), vec3_scale(y, l[1])),
                                   vec3_scale(z, dot(entry.landmark, z)));
      Vec3 start = entry.landmark;
      const std::string metacarpal_key =
          std::string("hand.anthropometry.fingers.") + entry.finger + ".metacarpal";
      if (std::string_view(entry.finger) != "thumb" && config_has(config, metacarpal_key)) {
        const double m = config_get_double(config, metacarpal_key);
        const Vec3 run = vec3_sub(entry.landmark, entry.base);
        start = vec3_add(entry.base, vec3_scale(run, m / vec3_norm(run)));
      }
      const std::string body = side + "_" + entry.body_suffix;
      const Vec3 moved = vec3_add(read_body_pos(text, body), vec3_sub(target, start));
      const double pos[3] = {moved.x, moved.y, moved.z};
      set_named_element_attribute(text, "body", body, "pos", format_mjcf_numbers(pos, 3));
    }
  }

  if (!bone_rewritten && !palm) return result;

  const std::string stem = dynamic_hand_cache_stem(config);
  check_cache_file_stem(stem);
  const fs::path final_path = dynamic_hand_cache_dir() / (stem + "_" + side + ".xml");
  result.identity = publish_mujoco_cache_file(final_path, text);
  result.path = final_path;
  result.generated = true;
  return result;
}

fs::path generate_dynamic_mujoco_xml(const fs::path& template_path, const Config& config,
                                     const std::string& side) {
  return generate_dynamic_mujoco_model(template_path, config, side).path;
}

}  // namespace velmo
