/*
 * Builds the full ordered list of places a hand model may lie by joining paths, then probes it and
 * returns the first regular file in canonical form. Order alone therefore decides which of several
 * existing files wins. Places beside the configuration file and under the resource root come
 * before the two upward walks. Missing candidates are passed over, while other probing failures
 * end the search with an exception.
 */
#include "physics/mujoco_model_search.h"

#include <optional>
#include <stdexcept>
#include <system_error>

#include "common/utf8_path.h"
#include "config/config_access.h"
#include "config/resource_root.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

// The process-wide root wins over the root the configuration recorded.
std::optional<fs::path> search_root(const Config& config) {
  fs::path root = sdk_resource_root();
  // An empty process-wide root counts as unset; only then is the configuration key read, so only
  // then can its reader raise an error.
  if (!root.empty()) return root;
  if (config_has(config, "__resource_root__"))
    return path_from_utf8(config_get_string(config, "__resource_root__"));
  return std::nullopt;
}

// Calls `visit` for `start` and every folder above it, ending with the
// folder that is its own root path.
template <typename Visit>
void walk_upward(const fs::path& start, Visit&& visit) {
  fs::path folder = start;
  for (;;) {
    visit(folder);
    if (folder == folder.root_path()) return;
    fs::path parent = folder.parent_path();
    // From /a/b the visits are /a/b, /a and /. A relative path has no root to stop at, so its
    // empty last parent ends the walk.
    if (parent == folder || parent.empty()) return;
    folder = parent;
  }
}

bool is_missing_or_untyped(const std::error_code& ec, fs::file_type type) {
  if (type == fs::file_type::not_found || type == fs::file_type::unknown) return true;
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

}  // namespace

fs::path hand_xml_file_name() {
  return fs::path("hand.xml");
}

std::vector<fs::path> mujoco_model_candidates(const Config& config,
                                              const fs::path& engine_config_path,
                                              const std::string& hand_type,
                                              const std::string& side) {
  std::error_code ec;
  // Made absolute first, since walking up from a relative cfg/engine.json would stop at cfg and
  // never reach the folders above it.
  const fs::path config_file = fs::absolute(engine_config_path, ec);
  if (ec) throw fs::filesystem_error("absolute", engine_config_path, ec);
  const fs::path config_dir = config_file.parent_path();
  const std::optional<fs::path> root = search_root(config);
  const fs::path working_dir = fs::current_path(ec);
  if (ec) throw fs::filesystem_error("current_path()", ec);

  const bool ortel5 = hand_type == "ortel5";
  const fs::path side_xml = side + ".xml";
  const fs::path side_urdf = side + ".urdf";
  const fs::path side_physics = side + "_physics.xml";
  const fs::path hand_xml = hand_xml_file_name();
  // <hands>/H/resources, the resource folder of the hand type under a hands folder.
  const fs::path hand_resources = fs::path("hands") / path_from_utf8(hand_type) / "resources";
  const fs::path bundled = fs::path("velmo_hand") / "resources" / hand_resources;

  std::vector<fs::path> list;
  // For this hand type the physics variant outranks even the resource root.
  if (ortel5) list.push_back(config_dir / "resources" / "mujoco" / side_physics);
  if (root) {
    const fs::path res = *root / hand_resources;
    list.push_back(res / "mujoco" / side_xml);
    list.push_back(res / "mujoco" / side / hand_xml);
    list.push_back(res / "pinocchio" / side / hand_xml);
  }
  list.push_back(config_dir / "resources" / "mujoco" / side_xml);
  list.push_back(config_dir / "resources" / "mujoco" / side / hand_xml);
  list.push_back(config_dir / "resources" / "pinocchio" / side / hand_xml);
  list.push_back(config_dir / "resources" / "pinocchio" / side_urdf);

  // Starts at config_dir itself. Every layout is tried in one folder before moving up, so a nearby
  // pinocchio file beats a mujoco file higher up.
  walk_upward(config_dir, [&](const fs::path& x) {
    const fs::path in_bundle = x / bundled;
    const fs::path in_hands = x / hand_resources;
    if (ortel5) {
      list.push_back(in_bundle / "mujoco" / side_physics);
      list.push_back(in_hands / "mujoco" / side_physics);
    }
    list.push_back(in_bundle / "mujoco" / side_xml);
    list.push_back(in_hands / "mujoco" / side_xml);
    list.push_back(in_bundle / "mujoco" / side / hand_xml);
    list.push_back(in_hands / "mujoco" / side / hand_xml);
    list.push_back(in_bundle / "pinocchio" / side / hand_xml);
    list.push_back(in_hands / "pinocchio" / side / hand_xml);
  });

  // Folders common to both walks are listed again here; a repeat cannot change the result, as its
  // earlier entry is probed first.
  walk_upward(working_dir, [&](const fs::path& y) {
    list.push_back(y / bundled / "mujoco" / side_xml);
    list.push_back(y / hand_resources / "mujoco" / side_xml);
  });
  return list;
}

fs::path locate_mujoco_model(const Config& config, const fs::path& engine_config_path,
                             const std::string& hand_type, const std::string& side) {
  for (const fs::path& candidate :
       mujoco_model_candidates(config, engine_config_path, hand_type, side)) {
    std::error_code ec;
    const fs::file_status st = fs::status(candidate, ec);
    // The error code can be set for a path that merely does not exist, so missing and unknown-type
    // candidates are sorted out before anything else throws.
    if (ec || st.type() == fs::file_type::unknown) {
      if (is_missing_or_untyped(ec, st.type())) continue;
      throw fs::filesystem_error("status", candidate, ec);
    }
    // Skips a folder that happens to be named left.xml. A link to a regular file passes, because
    // status follows links, and canonical then yields its target.
    if (st.type() != fs::file_type::regular) continue;
    fs::path canonical = fs::canonical(candidate, ec);
    if (ec) throw fs::filesystem_error("canonical", candidate, ec);
    return canonical;
  }
  throw std::runtime_error("cannot locate MuJoCo model for " + hand_type + "/" + side);
}

}  // namespace velmo
