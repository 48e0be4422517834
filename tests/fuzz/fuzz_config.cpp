// Fuzzes configuration loading as a host meets it in files that users edit:
// a hand system configuration that extends a second file, optionally laid
// over by a bone_config file, then typed reads and writes by dotted path.
//
// Input: YAML text in up to four sections, split at marker lines:
//
//   <configuration>      written as tree/hands/h/h_system.yaml
//   #%base
//   <base>               written as tree/hands/h/base.yaml
//   #%bone
//   <bone_config>        written as tree/hands/h/bone.yaml (section optional)
//   #%paths
//   <one dotted path per line, read and written after the load>
//
// The files sit in a resource tree (tree/hands/h/resources exists), and HOME
// is tree/hands/h, so "base.yaml", "../h/base.yaml" and "~/base.yaml" all
// name the base. Errors that carry a message are the expected outcome of a
// bad file; anything else (a crash, a sanitizer report, a hang, an exception
// of another kind, a broken invariant below) is a finding.
#include <cmath>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "config/config.h"
#include "config/config_access.h"
#include "fuzz_support.h"

namespace {

using velmo_fuzz::invariant_failed;
namespace fs = std::filesystem;

// Paths taken from the document itself; the fixed and the input's own come on top.
constexpr std::size_t kMaxPaths = 32;

struct Layout {
  fs::path folder;  // tree/hands/h
  fs::path config;  // the configuration that is loaded
  fs::path base;
  fs::path bone;
};

const Layout& layout() {
  static velmo_fuzz::ScratchDir scratch("config");
  static const Layout paths = [] {
    Layout l;
    l.folder = scratch.path() / "tree" / "hands" / "h";
    fs::create_directories(l.folder / "resources");
    l.config = l.folder / "h_system.yaml";
    l.base = l.folder / "base.yaml";
    l.bone = l.folder / "bone.yaml";
    setenv("HOME", l.folder.c_str(), 1);
    return l;
  }();
  return paths;
}

struct Sections {
  std::string_view config, base, bone, paths;
  bool has_bone = false;
};

// Cuts `text` at the first line that is exactly `marker`; the part after it
// goes to `rest`.
bool cut_at(std::string_view& text, std::string_view marker, std::string_view& rest) {
  for (std::size_t pos = 0; pos <= text.size();) {
    const std::size_t end = text.find('\n', pos);
    const std::size_t line_end = end == std::string_view::npos ? text.size() : end;
    if (text.substr(pos, line_end - pos) == marker) {
      rest = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      text = text.substr(0, pos);
      return true;
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return false;
}

Sections split(std::string_view text) {
  Sections s;
  cut_at(text, "#%paths", s.paths);
  std::string_view tail;
  if (cut_at(text, "#%bone", tail)) {
    s.bone = tail;
    s.has_bone = true;
  }
  cut_at(text, "#%base", s.base);
  s.config = text;
  return s;
}

// Dotted paths of the document's own keys and indices, a few levels deep, so
// that the readers meet the shapes the input really has.
void collect_paths(const YAML::Node& node, const std::string& prefix, int depth,
                   std::vector<std::string>& out) {
  if (depth > 6 || out.size() >= kMaxPaths) return;
  if (node.IsMap()) {
    for (const auto& kv : node) {
      if (!kv.first.IsScalar()) continue;
      const std::string path =
          prefix.empty() ? kv.first.Scalar() : prefix + "." + kv.first.Scalar();
      out.push_back(path);
      collect_paths(kv.second, path, depth + 1, out);
      if (out.size() >= kMaxPaths) return;
    }
  } else if (node.IsSequence()) {
    for (std::size_t i = 0; i < node.size() && i < 4; ++i) {
      const std::string path =
          prefix.empty() ? std::to_string(i) : prefix + "." + std::to_string(i);
      out.push_back(path);
      collect_paths(node[i], path, depth + 1, out);
    }
  }
}

bool same_double(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || a == b;
}

// Readers on one path: presence agrees with config_has, a reader with a
// default gives it exactly when the key is absent, and three of the other
// readers (a different three for each path) may refuse but must not crash.
void read_path(const velmo::Config& config, const std::string& path, std::size_t which) {
  const bool has = velmo::config_has(config, path);
  bool found = true;
  try {
    (void)velmo::config_node_at(config.root(), path);
  } catch (const std::out_of_range&) {
    found = false;
  }
  if (found != has) invariant_failed("config_has disagrees with config_node_at", path);
  if (!has) {
    if (velmo::config_get_double_or(config, path, 42.5) != 42.5 ||
        velmo::config_get_bool_or(config, path, true) != true ||
        velmo::config_get_string_or(config, path, "fallback") != "fallback" ||
        velmo::config_get_string_list_or(config, path, {"x"}) != std::vector<std::string>{"x"})
      invariant_failed("reader with default ignored an absent key", path);
    return;
  }
  for (std::size_t k = 0; k < 3; ++k) {
    try {
      switch ((which * 3 + k) % 12) {
        case 0:
          (void)velmo::config_get_string(config, path);
          break;
        case 1:
          (void)velmo::config_get_double(config, path);
          break;
        case 2:
          (void)velmo::config_get_bool(config, path);
          break;
        case 3:
          (void)velmo::config_get_string_list(config, path);
          break;
        case 4:
          (void)velmo::config_get_double_list(config, path);
          break;
        case 5:
          (void)velmo::config_count(config, path);
          break;
        case 6:
          (void)velmo::config_get_mat3(config, path);
          break;
        case 7:
          (void)velmo::config_get_vec3_or(config, path, {1.0, 2.0, 3.0});
          break;
        case 8:
          (void)velmo::config_get_double_or(config, path, 0.0);
          break;
        case 9:
          (void)velmo::config_get_bool_or(config, path, false);
          break;
        case 10:
          (void)velmo::config_get_string_or(config, path, "");
          break;
        default:
          (void)velmo::config_get_string_list_or(config, path, {});
      }
    } catch (const std::exception&) {
    }
  }
}

// One write by `path`, chosen by `which`; a successful write must read back.
void write_and_check(velmo::Config& config, const std::string& path, std::size_t which) {
  static const double kValues[] = {0.1, -0.0, 1e-5, 2.0, 1e300, -1e-310, NAN, INFINITY, -INFINITY};
  const double value = kValues[which % (sizeof kValues / sizeof kValues[0])];
  try {
    switch (which % 6) {
      case 0:
        velmo::config_set_double(config, path, value);
        if (!same_double(velmo::config_get_double(config, path), value))
          invariant_failed("double does not read back", path);
        break;
      case 1:
        velmo::config_set_string(config, path, path);
        if (velmo::config_get_string(config, path) != path)
          invariant_failed("string does not read back", path);
        break;
      case 2:
        velmo::config_set_bool(config, path, which & 8);
        if (velmo::config_get_bool(config, path) != bool(which & 8))
          invariant_failed("bool does not read back", path);
        break;
      case 3: {
        velmo::config_set_vec3(config, path, {value, 1.0, -2.5});
        const velmo::Vec3 v = velmo::config_get_vec3_or(config, path, {});
        if (!same_double(v.x, value) || v.y != 1.0 || v.z != -2.5)
          invariant_failed("vector does not read back", path);
        break;
      }
      case 4: {
        velmo::Mat3 m;
        for (int r = 0; r < 3; ++r)
          for (int c = 0; c < 3; ++c) m(r, c) = r * 3 + c + (r == c ? value : 0.0);
        velmo::config_set_mat3(config, path, m);
        const velmo::Mat3 back = velmo::config_get_mat3(config, path);
        for (int r = 0; r < 3; ++r)
          for (int c = 0; c < 3; ++c)
            if (!same_double(back(r, c), m(r, c)))
              invariant_failed("matrix does not read back", path);
        break;
      }
      default:
        velmo::config_remove(config, path);
        if (velmo::config_has(config, path)) invariant_failed("removed key is still there", path);
        break;
    }
  } catch (const std::exception&) {
    // Malformed write paths are refused with a message.
  }
}

std::string emitted(const YAML::Node& node) {
  YAML::Emitter out;
  out << node;
  return out.c_str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Layout& files = layout();
  const Sections s = split(std::string_view(reinterpret_cast<const char*>(data), size));
  velmo_fuzz::write_text(files.config, s.config);
  velmo_fuzz::write_text(files.base, s.base);
  std::error_code ec;
  if (s.has_bone)
    velmo_fuzz::write_text(files.bone, s.bone);
  else
    fs::remove(files.bone, ec);

  static const char* const kSides[] = {"", "left", "right"};
  velmo::Config config;
  try {
    config =
        velmo::load_config(files.config, s.has_bone ? files.bone : fs::path(), kSides[size % 3]);
  } catch (const std::exception& e) {
    velmo_fuzz::trace_refusal("load", e.what());  // a bad file is refused with a message
    return 0;
  }

  // What every loaded configuration holds.
  const YAML::Node& root = config.root();
  if (!root.IsMap()) invariant_failed("loaded root is not a mapping", "");
  if (velmo::config_has(config, "extends")) invariant_failed("extends survived the load", "");
  if (velmo::config_get_string(config, "__config_path__") != files.config.generic_string())
    invariant_failed("__config_path__ is not the loaded file",
                     velmo::config_get_string(config, "__config_path__"));

  // A deep copy is equal and independent.
  velmo::Config copy = velmo::clone_config(config);
  const std::string before = emitted(config.root());
  if (emitted(copy.root()) != before) invariant_failed("clone differs from its source", "");

  std::vector<std::string> paths = {"",
                                    "hand",
                                    "hand.side",
                                    "hand.default_side",
                                    "hand.anthropometry.enabled",
                                    "hand.anthropometry.fingers.first.proximal",
                                    "tip_mapping.right.rotation_matrix",
                                    "tip_mapping.right.palm_offset_local",
                                    "retargeting.finger_order",
                                    "a.0",
                                    "a.+1",
                                    "a. 1",
                                    "a.-1",
                                    "a..b",
                                    ".a",
                                    "a.",
                                    "."};
  collect_paths(config.root(), "", 0, paths);
  for (std::string_view rest = s.paths; !rest.empty() && paths.size() < kMaxPaths + 16;) {
    const std::size_t nl = rest.find('\n');
    paths.emplace_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }

  for (std::size_t i = 0; i < paths.size(); ++i) read_path(config, paths[i], i + size);
  for (std::size_t i = 0; i < paths.size() && i < 12; ++i)
    write_and_check(copy, paths[paths.size() - 1 - i], i + size);

  // Writes into the copy never reach the original.
  if (emitted(config.root()) != before) invariant_failed("writing a clone changed its source", "");
  (void)emitted(copy.root());
  return 0;
}
