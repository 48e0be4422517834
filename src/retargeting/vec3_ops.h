// Dot and cross products of Vec3 and the columns of a Mat3, used by the
// target computation, its refinements and the calibration.
#pragma once

#include "hand_model/vec_math.h"

namespace velmo {

inline double vec3_dot(const Vec3& a, const Vec3& b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}

inline Vec3 vec3_cross(const Vec3& a, const Vec3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// Column c of a matrix: axis c of the frame it represents.
inline Vec3 mat3_column(const Mat3& m, int c) {
  return {m(0, c), m(1, c), m(2, c)};
}

// Component 0 (x), 1 (y) or 2 (z).
inline double& vec3_at(Vec3& v, int axis) {
  return axis == 0 ? v.x : (axis == 1 ? v.y : v.z);
}
inline double vec3_at(const Vec3& v, int axis) {
  return axis == 0 ? v.x : (axis == 1 ? v.y : v.z);
}

}  // namespace velmo
