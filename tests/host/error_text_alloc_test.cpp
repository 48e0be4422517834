// Recording an error text must not throw when memory runs out: the text falls
// back to the export's fixed text. A program of its own, because it replaces
// the global allocator to make allocations fail on request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include "engine/c_interface_frame.h"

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

}  // namespace
