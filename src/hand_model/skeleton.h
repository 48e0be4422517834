// One pose of the OpenXR skeleton that the dynamic OpenXR hand reports
// alongside its joint angles. The computation is HandModel::skeleton_poses
// (hand_model.h).
#pragma once

#include <array>
#include <string>

#include "common/vec_math.h"

namespace velmo {

// One OpenXR skeleton joint relative to the robot wrist frame.
struct SkeletonNodePose {
  std::string name;  // OpenXR joint name, a row of the OpenXR joint table
  Vec3 position;     // joint frame origin in wrist axes (m)
  std::array<double, 4> orientation{0.0, 0.0, 0.0, 1.0};  // unit quaternion x, y, z, w
};

}  // namespace velmo
