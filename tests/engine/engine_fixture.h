// Shared pieces of the engine tests: the bundled dynamic OpenXR hand with a
// private cache folder, variant configurations that extend its system
// configuration, owned handles and glove frames of a moving hand.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "synthetic_glove.h"
#include "test_support.h"
#include "velmo_hand.h"

namespace velmo_test {

inline vh_string_view sv(const std::string& text) {
  return {text.data(), text.size()};
}

struct SdkDeleter {
  void operator()(vh_sdk sdk) const { vh_sdk_destroy(sdk); }
};
struct EngineDeleter {
  void operator()(vh_engine engine) const { vh_engine_destroy(engine); }
};
struct CalibratorDeleter {
  void operator()(vh_calibrator calibrator) const { vh_calibrator_destroy(calibrator); }
};
using SdkPtr = std::unique_ptr<vh_sdk_s, SdkDeleter>;
using EnginePtr = std::unique_ptr<vh_engine_s, EngineDeleter>;
using CalibratorPtr = std::unique_ptr<vh_calibrator_s, CalibratorDeleter>;

inline vh_sdk_options sdk_options(const std::string& root) {
  return vh_sdk_options{sizeof(vh_sdk_options), VH_ABI_VERSION_MAJOR, sv(root)};
}

inline vh_engine_options engine_options(const std::string& config_path) {
  vh_engine_options options{};
  options.struct_size = sizeof(options);
  options.abi_version = VH_ABI_VERSION_MAJOR;
  options.config_path = sv(config_path);
  return options;
}

// Leaves a known text on the thread, to see whether a call writes or clears it.
inline void mark_thread_text() {
  vh_engine_create(nullptr, nullptr);
  ASSERT_STREQ(vh_last_error(), "options and out_engine are required");
}

inline vh_joint_output joint_output(std::vector<double>& joints) {
  vh_joint_output output{};
  output.struct_size = sizeof(output);
  output.abi_version = VH_ABI_VERSION_MAJOR;
  output.joint_capacity = joints.size();
  output.joints = joints.data();
  return output;
}

// The bundled hand with HOME and VELMO_HOME in a temporary folder and the
// bundled root as the process-wide resource root.
class BundledHandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string root = resources_dir().string();
    const vh_sdk_options options = sdk_options(root);
    vh_sdk sdk = nullptr;
    ASSERT_EQ(vh_sdk_create(&options, &sdk), VH_STATUS_OK) << vh_last_error();
    sdk_.reset(sdk);
  }

  // A configuration in the temporary folder that extends `base` (the
  // bundled system configuration by default) with `yaml`.
  fs::path variant(const std::string& yaml, const std::string& name = "variant.yaml",
                   const fs::path& base = {}) {
    const fs::path parent = base.empty() ? bundled_system_config() : base;
    return write_file(home_.path() / "configs" / name,
                      "extends: \"" + parent.generic_string() + "\"\n" + yaml);
  }

  EnginePtr create_engine(const fs::path& config) {
    const std::string path = config.string();
    const vh_engine_options options = engine_options(path);
    vh_engine engine = nullptr;
    const vh_status status = vh_engine_create(&options, &engine);
    EXPECT_EQ(status, VH_STATUS_OK) << vh_last_error();
    return EnginePtr(engine);
  }

  // Steps `frame` and returns the joints; the status must be ok.
  std::vector<double> step(vh_engine engine, const vh_glove_frame& frame) {
    std::vector<double> joints(vh_engine_joint_count(engine), -99.0);
    vh_joint_output output = joint_output(joints);
    EXPECT_EQ(vh_engine_step(engine, &frame, &output), VH_STATUS_OK)
        << vh_engine_last_error(engine);
    return joints;
  }

  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv velmo_home_env_{"VELMO_HOME", (home_.path() / "velmo_home").string()};
  SdkPtr sdk_;
};

}  // namespace velmo_test
