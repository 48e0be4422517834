// Columns of a Mat3 and components of a Vec3 by index, used by the target
// computation, its refinements and the calibration.
#pragma once

#include "hand_model/vec_math.h"

namespace velmo {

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
