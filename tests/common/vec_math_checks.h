// Rotations about the axes in degrees and tolerance comparisons of vectors
// and matrices, for the tests of every layer above the shared math.
#pragma once

#include <gtest/gtest.h>

#include <cmath>

#include "common/vec_math.h"

namespace velmo_test {

// Builds row-major rotation matrices from angles in degrees, which this factor turns into radians,
// and compares matrices or vectors component by component, returning an AssertionResult that
// carries the differing numbers into the failure text.
inline constexpr double kDeg = 3.14159265358979323846 / 180.0;

// A positive angle turns y towards z: rot_x(90) takes (0, 1, 0) to (0, 0, 1) within rounding.
inline velmo::Mat3 rot_x(double deg) {
  const double c = std::cos(deg * kDeg), s = std::sin(deg * kDeg);
  return velmo::Mat3{{1, 0, 0, 0, c, -s, 0, s, c}};
}

inline velmo::Mat3 rot_y(double deg) {
  const double c = std::cos(deg * kDeg), s = std::sin(deg * kDeg);
  return velmo::Mat3{{c, 0, s, 0, 1, 0, -s, 0, c}};
}

inline velmo::Mat3 rot_z(double deg) {
  const double c = std::cos(deg * kDeg), s = std::sin(deg * kDeg);
  return velmo::Mat3{{c, -s, 0, s, c, 0, 0, 0, 1}};
}

inline ::testing::AssertionResult mat_near(const velmo::Mat3& a, const velmo::Mat3& b,
                                           double tol = 1e-9) {
  // The tolerance is absolute. Writing the test as !(diff <= tol) makes a NaN difference fail,
  // which diff > tol would let through.
  for (int i = 0; i < 9; ++i)
    if (!(std::abs(a.m[i] - b.m[i]) <= tol))
      return ::testing::AssertionFailure() << "element " << i << ": " << a.m[i] << " vs " << b.m[i];
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult vec_near(const velmo::Vec3& a, const velmo::Vec3& b,
                                           double tol = 1e-9) {
  // A NaN in one component makes its comparison false, so the vectors count as different.
  if (std::abs(a.x - b.x) <= tol && std::abs(a.y - b.y) <= tol && std::abs(a.z - b.z) <= tol)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "(" << a.x << ", " << a.y << ", " << a.z << ") vs ("
                                       << b.x << ", " << b.y << ", " << b.z << ")";
}

}  // namespace velmo_test
