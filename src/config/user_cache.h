// The user cache folder for generated model files of the dynamic OpenXR hand.
#pragma once

#include <filesystem>
#include <string>

#include "config/config.h"

namespace velmo {

// `VELMO_HOME` (must be absolute), else `HOME`/.velmo, joined with
// glove/algorithms/cache/dynamic_openxr_hand. Created with its parents on
// every call; the environment is read anew each time.
// std::runtime_error "VELMO_HOME must be an absolute path" or
// "HOME is not set; cannot resolve VELMO_HOME"; std::filesystem::filesystem_error
// when the folder cannot be created.
std::filesystem::path dynamic_hand_cache_dir();

// Stem of the generated cache files (`<stem>_<side>.urdf`, `<stem>_<side>.xml`):
// `__bone_config_stem__` when present and not empty, else "default".
// A stem that is not one plain file-name component is rejected by
// `check_cache_file_stem`, so cache paths never leave the cache folder.
std::string dynamic_hand_cache_stem(const Config& config);

// Throws std::runtime_error("Cache file stem must be a plain file name: " + stem)
// when `stem` is empty, ".", "..", or holds a path separator or a drive/root.
void check_cache_file_stem(const std::string& stem);

}  // namespace velmo
