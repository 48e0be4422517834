// Finds the MuJoCo model file of one hand side on disk.
//
// The search builds a fixed, ordered list of candidate paths from the folder
// of the engine's configuration file, the resource root, the folders above
// the configuration file and the folders above the working folder, and takes
// the first candidate that is a regular file. It reads no file; it only asks
// the file system. Nothing is cached: every call searches again.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"

namespace velmo {

// Canonical path of the model file of hand type `hand_type` and side `side`
// ("left" or "right"). `engine_config_path` is the configuration file path the
// engine was created with, as the caller gave it (its folder is made absolute
// against the working folder).
//
// Throws std::runtime_error("cannot locate MuJoCo model for " + hand_type +
// "/" + side) when no candidate is a regular file; std::filesystem errors for
// "absolute", "current_path()", "status" (a probe failing other than for a
// missing path) and "canonical"; and the configuration readers' errors for
// `__resource_root__`.
std::filesystem::path locate_mujoco_model(const Config& config,
                                          const std::filesystem::path& engine_config_path,
                                          const std::string& hand_type, const std::string& side);

// Every candidate of the search, in probing order (what `locate_mujoco_model`
// probes). Exposed so that the order itself can be checked.
std::vector<std::filesystem::path> mujoco_model_candidates(
    const Config& config, const std::filesystem::path& engine_config_path,
    const std::string& hand_type, const std::string& side);

// The file name "hand.xml", shared by the per-side folder layouts.
std::filesystem::path hand_xml_file_name();

}  // namespace velmo
