// Recording an error text must not throw when memory runs out: the text falls
// back to the export's fixed text. A program of its own, because it replaces
// the global allocator to make allocations fail on request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/c_interface_frame.h"
#include "velmo_hand.h"

namespace {
thread_local bool fail_allocations = false;
}

void* operator new(std::size_t size) {
  if (fail_allocations) throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

// Makes allocations on this thread fail for one scope.
struct NoMemory {
  NoMemory() { fail_allocations = true; }
  ~NoMemory() { fail_allocations = false; }
};

const char kLong[] = "a message far longer than any small-string buffer holds";

TEST(ErrorTextWithoutMemory, CaughtExceptionFallsBackToTheFixedText) {
  velmo::ErrorText sdk;
  const std::logic_error error(kLong);  // its message is made before memory runs out
  vh_status status;
  {
    NoMemory guard;
    status = velmo::guard_export(velmo::kUnknownSdkCreationException, velmo::ErrorTargets{&sdk},
                                 [&]() -> vh_status { throw error; });
  }
  EXPECT_EQ(status, VH_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(sdk.view(), "unknown SDK creation exception");
  EXPECT_STREQ(vh_last_error(), "unknown SDK creation exception");
  velmo::clear_last_error();
}

TEST(ErrorTextWithoutMemory, HandleCopyFallsBackAndTheThreadStillGetsTheMessage) {
  velmo::ErrorText calibrator;
  std::string message = kLong;  // made before memory runs out
  vh_status status;
  {
    NoMemory guard;
    status = velmo::record_error(VH_STATUS_INVALID_ARGUMENT, std::move(message),
                                 velmo::kUnknownNativeCalibrationException, {&calibrator});
  }
  EXPECT_EQ(status, VH_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(calibrator.view(), "unknown native calibration exception");
  EXPECT_STREQ(vh_last_error(), kLong);  // moved, not copied
  velmo::clear_last_error();
}

// Every export's failures that need no resources, with no memory at all:
// each returns a status and records a text; the allocation failure never
// leaves the library.
TEST(ExportsWithoutMemory, FailuresStayInsideTheExport) {
  // Everything the calls use is made while memory lasts.
  const std::string folder = ".";  // exists, but holds no hand
  const vh_sdk_options sdk_options{
      sizeof(vh_sdk_options), VH_ABI_VERSION_MAJOR, {folder.data(), folder.size()}};
  vh_sdk sdk = nullptr;
  ASSERT_EQ(vh_sdk_create(&sdk_options, &sdk), VH_STATUS_OK);
  const std::string missing_root = "/nonexistent/velmo_root";
  const vh_sdk_options bad_root{
      sizeof(vh_sdk_options), VH_ABI_VERSION_MAJOR, {missing_root.data(), missing_root.size()}};
  const vh_string_view hand{"no_such_hand", 12};
  const vh_string_view stage{"close", 5};
  vh_sdk out_sdk = nullptr;
  vh_engine engine = nullptr;
  vh_calibrator calibrator = nullptr;
  vh_glove_frame frame{};
  vh_joint_output joints{};
  vh_target_output target{};
  vh_skeleton_pose_output skeleton{};
  vh_calibration_result result{};
  vh_string_view yaml{};
  vh_base_calibration_options base_options{};
  vh_base_calibration_observation observation{};

  const struct Case {
    const char* what;
    std::function<vh_status()> call;
  } cases[] = {
      {"vh_sdk_create, null options", [&] { return vh_sdk_create(nullptr, &out_sdk); }},
      {"vh_sdk_create, missing root", [&] { return vh_sdk_create(&bad_root, &out_sdk); }},
      {"vh_sdk_create_engine, null SDK",
       [&] { return vh_sdk_create_engine(nullptr, hand, {}, &engine); }},
      {"vh_sdk_create_engine, missing hand",
       [&] { return vh_sdk_create_engine(sdk, hand, {}, &engine); }},
      {"vh_sdk_create_calibrator, null SDK",
       [&] { return vh_sdk_create_calibrator(nullptr, hand, {}, &calibrator); }},
      {"vh_sdk_create_calibrator, missing hand",
       [&] { return vh_sdk_create_calibrator(sdk, hand, {}, &calibrator); }},
      {"vh_engine_create", [&] { return vh_engine_create(nullptr, &engine); }},
      {"vh_engine_step", [&] { return vh_engine_step(nullptr, &frame, &joints); }},
      {"vh_engine_get_last_target", [&] { return vh_engine_get_last_target(nullptr, &target); }},
      {"vh_engine_get_last_skeleton_pose",
       [&] { return vh_engine_get_last_skeleton_pose(nullptr, &skeleton); }},
      {"vh_calibrator_create", [&] { return vh_calibrator_create(nullptr, &calibrator); }},
      {"vh_calibrator_add_frame", [&] { return vh_calibrator_add_frame(nullptr, stage, &frame); }},
      {"vh_calibrator_fit", [&] { return vh_calibrator_fit(nullptr); }},
      {"vh_calibrator_get_result", [&] { return vh_calibrator_get_result(nullptr, &result); }},
      {"vh_calibrator_result_yaml", [&] { return vh_calibrator_result_yaml(nullptr, &yaml); }},
      {"vh_fit_base_calibration",
       [&] { return vh_fit_base_calibration(&base_options, &observation, 0, &result); }},
  };
  for (const Case& c : cases) {
    vh_status status = VH_STATUS_OK;
    bool escaped = false;
    {
      NoMemory guard;
      try {
        status = c.call();
      } catch (...) {
        escaped = true;
      }
    }
    EXPECT_FALSE(escaped) << c.what;
    // The message could not be built: the allocation failure is the error.
    EXPECT_EQ(status, VH_STATUS_INTERNAL_ERROR) << c.what;
    EXPECT_STRNE(vh_last_error(), "") << c.what;
  }
  // The SDK's text, copied for a reader without memory, falls back too.
  const char* text = nullptr;
  {
    NoMemory guard;
    text = vh_sdk_last_error(sdk);
  }
  EXPECT_STRNE(text, "");
  EXPECT_EQ(engine, nullptr);
  EXPECT_EQ(calibrator, nullptr);
  EXPECT_EQ(out_sdk, nullptr);
  vh_sdk_destroy(sdk);
  velmo::clear_last_error();
}

}  // namespace
