// Small helpers shared by the configuration tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "config/config.h"

namespace velmo_test {

// The message of the exception of type E that `f` throws; a test failure
// (and "") when it throws nothing.
template <typename E, typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "expected an exception";
  return {};
}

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
