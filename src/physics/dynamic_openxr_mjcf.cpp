/*
 * Fits a hand template to configured measurements by editing numbers inside one in-memory string.
 * `generate_dynamic_mujoco_model` makes the skin paths absolute, scales the bones, shifts the palm
 * bodies, appends the identity mark and stages the text as a temporary file. Each edit looks its
 * element up by name again, since earlier edits move later offsets. The returned object owns the
 * staged file until `publish_dynamic_mujoco_model` takes it over; otherwise the destructor deletes
 * it.
 */
#include "physics/dynamic_openxr_mjcf.h"

#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <locale>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "config/config_access.h"
#include "config/user_cache.h"
#include "hand_model/cache_file.h"
#include "hand_model/openxr_anthropometry.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

// ---- what the MJCF template names, beyond the shared anthropometry tables

// The body at a bone's far end (suffix after "<side>_<finger>_") and the
// bone's collision capsule.
struct XmlBoneEntry {
  const char* bone;
  // Null for a bone without a thumb body. The generator has to skip such a bone through
  // `finger_has_bone` before it builds a name, as a null pointer cannot be appended to a string.
  const char* thumb_child_suffix;
  const char* child_suffix;
  const char* geom_suffix;
};

constexpr std::array<XmlBoneEntry, 4> kXmlBones{{
    {"metacarpal", "mcp_abduction_aux", "mcp_abduction_aux", "metacarpal_collision"},
    {"proximal", "distal", "intermediate", "proximal_collision"},
    {"intermediate", nullptr, "distal", "intermediate_collision"},
    {"distal", "tip", "tip", "distal_collision"},
}};

// The bone names of the anthropometry tables must match this table's spelling; an unmatched one
// throws. The returned reference points into static storage and stays valid.
const XmlBoneEntry& xml_bone(std::string_view bone) {
  for (const XmlBoneEntry& entry : kXmlBones)
    if (bone == entry.bone) return entry;
  throw std::out_of_range("unknown bone: " + std::string(bone));
}

// The palm body that carries a landmark: "<side>_" + suffix.
const char* palm_body_suffix(std::string_view landmark_key) {
  static constexpr std::array<std::pair<const char*, const char*>, 5> kBodies{{
      {"thumb_cmc", "thumb_cmc_abduction_aux"},
      {"first_mcp", "index_metacarpal"},
      {"middle_mcp", "middle_metacarpal"},
      {"ring_mcp", "ring_metacarpal"},
      {"little_mcp", "little_cmc_opposition_aux"},
  }};
  for (const auto& [key, body] : kBodies)
    if (landmark_key == key) return body;
  // Reached when a landmark table holds a key that has no body listed above.
  throw std::out_of_range("unknown palm landmark: " + std::string(landmark_key));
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
  // The name must be the first attribute, one space after the tag. Including its closing quote
  // keeps "left_index" from matching "left_index_tip".
  opening.append("<").append(tag).append(" name=\"").append(name).append("\"");
  const std::size_t element = text.find(opening);
  if (element == std::string::npos)
    throw std::runtime_error("Dynamic OpenXR XML missing " + std::string(name));
  const std::size_t tag_end = text.find('>', element);

  std::string key;
  key.reserve(attribute.size() + 2);
  key.append(attribute).append("=\"");
  const std::size_t found = text.find(key, element);
  // A match past the tag's end belongs to a later element, such as the pos of a geom inside a body
  // that has none itself. Without this test that other element would be read or overwritten.
  if (found == std::string::npos || (tag_end != std::string::npos && found > tag_end))
    throw std::runtime_error("Dynamic OpenXR XML missing attribute " + std::string(attribute));
  const std::size_t begin = found + key.size();
  std::size_t end = text.find('"', begin);
  if (end == std::string::npos) end = text.size();
  // The offsets hold only until the text next changes.
  return {begin, end};
}

const CacheFileMessages& mujoco_cache_messages() {
  static const CacheFileMessages messages{
      "cannot open MuJoCo cache temporary file: ", "cannot write MuJoCo cache temporary file: ",
      "cannot publish MuJoCo cache file: ", true};
  return messages;
}

// Removes a staged model that was not published; ignores file-system errors.
void remove_staged_file(fs::path& staged) noexcept {
  if (staged.empty()) return;
  std::error_code ec;
  fs::remove(staged, ec);
  staged.clear();
}

// A template that cannot be read is empty text.
std::string read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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
  // "0 0.1" read with a count of 3 gives 0, 0.1, 0.
  for (; i < count; ++i) out[i] = 0.0;
}

// Rounding happens here: 0.0312345678 is written as "0.0312346", so a fitted length is met to
// about six digits.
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
  // The new value may differ in length, which shifts everything behind it; the span is therefore
  // used once and dropped.
  text.replace(span.begin, span.end - span.begin, value);
}

// A body without a pos attribute raises an error here instead of counting as zero.
Vec3 read_body_pos(const std::string& text, std::string_view body) {
  double v[3];
  read_mjcf_numbers(read_named_element_attribute(text, "body", body, "pos"), v, 3);
  return {v[0], v[1], v[2]};
}

// The generated model is loaded from the cache folder, where a path relative to the template would
// no longer lead to the skin file. The scan moves forward only, restarting behind each handled tag
// or value.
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
    // This file attribute lies in a later element, so the skin has none; go on behind its tag.
    if (file == std::string::npos || file > tag_end) {
      pos = tag_end + 1;
      continue;
    }
    const std::size_t begin = file + kFile.size();
    std::size_t end = text.find('"', begin);
    if (end == std::string::npos) end = text.size();
    const std::string value = text.substr(begin, end - begin);
    if (fs::path(value).is_absolute()) {
      // For an unterminated value this lies beyond the text's end, where the next `find` reports
      // no match and the loop ends.
      pos = end + 1;
      continue;
    }
    // For a template in /a/m, "../s/x.skn" becomes "/a/s/x.skn".
    const std::string resolved = fs::absolute(folder / value).lexically_normal().generic_string();
    text.replace(begin, end - begin, resolved);
    // Continue behind the inserted path, whose length can differ from the old value's.
    pos = begin + resolved.size();
  }
}

GeneratedMujocoModel generate_dynamic_mujoco_model(const fs::path& template_path,
                                                   const Config& config, const std::string& side) {
  GeneratedMujocoModel result;
  // Set before the early returns, so `load_path` then names the unmodified template.
  result.path = template_path;
  if (!dynamic_anthropometry_enabled(config)) return result;

  // An unreadable template shows up at the first element lookup, as a missing-element error.
  std::string text = read_whole_file(template_path);
  resolve_skin_file_paths(text, template_path);

  bool bone_rewritten = false;
  for (const OpenXrFinger& finger : openxr_finger_table()) {
    const bool thumb = std::string_view(finger.config_name) == "thumb";
    for (const char* bone_name : anthropometry_bone_names()) {
      if (!finger_has_bone(finger.config_name, bone_name)) continue;
      const std::optional<double> length =
          configured_bone_length(config, finger.config_name, bone_name);
      // A bone without a configured length keeps its template size.
      if (!length) continue;
      const XmlBoneEntry& bone = xml_bone(bone_name);
      const std::string stem = side + "_" + finger.openxr_name + "_";
      const std::string body = stem + (thumb ? bone.thumb_child_suffix : bone.child_suffix);
      const std::string geom = stem + bone.geom_suffix;

      const Vec3 v = read_body_pos(text, body);
      const double norm = vec3_norm(v);
      // A zero vector has no direction to stretch. The negated comparison also rejects NaN.
      if (!(norm > 1e-12))
        throw std::runtime_error("Dynamic OpenXR XML has zero bone vector: " + body);
      // A body at (0, 0, 0.04) with a configured length of 0.05 gives k = 1.25 and moves to (0, 0,
      // 0.05); the bone's direction is kept.
      const double k = *length / norm;
      const double pos[3] = {k * v.x, k * v.y, k * v.z};
      const std::string key = bone_length_key(finger.config_name, bone_name);
      check_finite_anthropometry(AnthropometryValue::kBoneLength, key, pos, 3);
      set_named_element_attribute(text, "body", body, "pos", format_mjcf_numbers(pos, 3));

      double fromto[6];
      read_mjcf_numbers(read_named_element_attribute(text, "geom", geom, "fromto"), fromto, 6);
      // Both capsule ends scale about the origin of the geom's frame by the same factor as the
      // bone, so the capsule keeps its relative place along it. The radius is a separate attribute
      // and stays.
      for (double& c : fromto) c *= k;
      check_finite_anthropometry(AnthropometryValue::kBoneLength, key, fromto, 6);
      set_named_element_attribute(text, "geom", geom, "fromto", format_mjcf_numbers(fromto, 6));
      bone_rewritten = true;
    }
  }

  // The palm bodies and the bones' end bodies have different names, so neither step overwrites a
  // position set by the other.
  const bool palm = palm_layout_enabled(config);
  if (palm) {
    const auto& table = palm_landmark_table(side);
    const PalmAxes axes = template_palm_axes(table);
    for (const PalmLandmarkTemplate& entry : table) {
      const std::vector<double> l = configured_palm_landmark(config, entry);
      if (l.size() != 2)
        throw std::runtime_error("Dynamic OpenXR palm landmark must contain two values");
      // Only the landmark's displacement is applied, which preserves any offset between body and
      // landmark: a landmark going from x = 0.020 to 0.025 takes a body at x = 0.010 to 0.015.
      const Vec3 shift = vec3_sub(palm_landmark_target(axes, entry, l[0], l[1]),
                                  palm_landmark_start(config, entry));
      const std::string body = side + "_" + palm_body_suffix(entry.landmark_key);
      const Vec3 moved = vec3_add(read_body_pos(text, body), shift);
      check_finite_anthropometry(AnthropometryValue::kPalmLandmark, palm_landmark_key(entry),
                                 moved);
      const double pos[3] = {moved.x, moved.y, moved.z};
      set_named_element_attribute(text, "body", body, "pos", format_mjcf_numbers(pos, 3));
    }
  }

  // The resolved skin paths are dropped with the text here; the template is loaded from its own
  // folder, where relative paths work.
  if (!bone_rewritten && !palm) return result;

  // The stem is checked to be one plain file name: the path stays in the cache folder.
  const std::string stem = dynamic_hand_cache_stem(config);
  // The side is part of the name, so the left and right models do not replace each other.
  result.path = dynamic_hand_cache_dir() / (stem + "_" + side + ".xml");
  result.identity = new_generated_file_identity();
  // Must be the last edit: `remove_generated_file` compares the mark with the final bytes of the
  // file.
  text += result.identity.mark;
  result.staged = stage_cache_file(result.path, text, mujoco_cache_messages());
  result.generated = true;
  return result;
}

void publish_dynamic_mujoco_model(GeneratedMujocoModel& model) {
  // Makes the call harmless for a plain template and for a model already published.
  if (model.staged.empty()) return;
  // Cleared first: a failed publication has removed the staged file already.
  const fs::path staged = std::move(model.staged);
  model.staged.clear();
  publish_generated_file(staged, model.path, mujoco_cache_messages());
}

GeneratedMujocoModel::GeneratedMujocoModel(GeneratedMujocoModel&& other) noexcept
    : path(std::move(other.path)),
      staged(std::move(other.staged)),
      generated(other.generated),
      identity(std::move(other.identity)) {
  // A moved-from path has an unspecified value. Were it left set, the source's destructor could
  // delete the file its new owner still has to load.
  other.staged.clear();
}

GeneratedMujocoModel& GeneratedMujocoModel::operator=(GeneratedMujocoModel&& other) noexcept {
  // Without this test a self-assignment would delete the object's own staged file.
  if (this != &other) {
    // The staged file held so far goes first; once the path is overwritten nothing would remember
    // it.
    remove_staged_file(staged);
    path = std::move(other.path);
    staged = std::move(other.staged);
    generated = other.generated;
    identity = std::move(other.identity);
    other.staged.clear();
  }
  return *this;
}

GeneratedMujocoModel::~GeneratedMujocoModel() {
  // After publication `staged` is empty, so the published cache file is left in place.
  remove_staged_file(staged);
}

}  // namespace velmo
