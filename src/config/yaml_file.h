// Reading one YAML file into a document: configuration files, bone_config
// files and pose libraries all come through here.
#pragma once

#include <cstdint>
#include <filesystem>

#include <yaml-cpp/yaml.h>

namespace velmo {

// The largest YAML file read. Real ones are a few kilobytes; yaml-cpp builds
// its whole tree, some seventy times the file's size in memory, before any
// check of ours can look at it.
inline constexpr std::uintmax_t kMaxYamlFileBytes = std::uintmax_t{16} << 20;

// The document of the file at `path`, opened through the path itself (so
// that non-ASCII names work on every platform) and read as it is, in binary.
// Throws YAML::BadFile (naming the path) when the file cannot be opened or
// read; std::runtime_error "YAML file is too large: " + path + " (" + size
// + " bytes; at most 16777216)" for a larger file, before parsing; and the
// YAML library's parse errors (among them YAML::DeepRecursion for absurd
// nesting).
YAML::Node load_yaml_file(const std::filesystem::path& path);

}  // namespace velmo
