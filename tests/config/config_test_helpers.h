// Configurations from YAML text and the small YAML and path helpers that
// the tests of the configuration and of every layer above it share.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "config/config.h"
#include "test_support.h"

namespace velmo_test {

// A Config holding the parsed `yaml` as it stands (no loader keys).
inline velmo::Config config_from(const std::string& yaml) {
  return velmo::Config(YAML::Load(yaml));
}

// The keys of a mapping, in document order.
inline std::vector<std::string> keys_of(const YAML::Node& map) {
  std::vector<std::string> keys;
  for (const auto& kv : map) keys.push_back(kv.first.Scalar());
  return keys;
}

inline std::string dump(const YAML::Node& node) {
  return YAML::Dump(node);
}

// The native text of a path as the loader puts it into its messages.
inline std::string native(const std::filesystem::path& p) {
  return p.u8string();
}

}  // namespace velmo_test
