/*
 * Turns a finger order into a bit mask and copies poses and fit results between the host's arrays
 * and the library's types. The copies check nothing, so the calibrator runs is_finite_pose on each
 * fingertip before pose_from_caller.
 */
#include "engine/caller_structures.h"

#include <cmath>
#include <stdexcept>

namespace velmo {

std::uint32_t finger_mask(const std::vector<std::string>& finger_order) {
  std::uint32_t mask = 0;
  for (const std::string& name : finger_order) {
    const std::uint32_t bit = finger_bit(finger_index(name));
    // Tested before the merge below, since a repeated bit would leave the mask unchanged and go
    // unnoticed.
    if (mask & bit) {
      throw std::runtime_error("retargeting.finger_order contains duplicate finger: " + name);
    }
    mask |= bit;
  }
  // An empty order leaves the mask at zero, so this one test rejects it too.
  if (!(mask & finger_bit(kThumbIndex))) {
    throw std::runtime_error("retargeting.finger_order must be non-empty and contain thumb");
  }
  return mask;
}

Pose pose_from_caller(const vh_pose& pose) noexcept {
  Pose out;
  out.position = Vec3{pose.position[0], pose.position[1], pose.position[2]};
  for (int i = 0; i < 9; ++i) out.rotation.m[i] = pose.rotation[i];
  return out;
}

vh_pose pose_to_caller(const Pose& pose) noexcept {
  vh_pose out;
  out.position[0] = pose.position.x;
  out.position[1] = pose.position.y;
  out.position[2] = pose.position.z;
  for (int i = 0; i < 9; ++i) out.rotation[i] = pose.rotation.m[i];
  return out;
}

vh_calibration_result calibration_result_to_caller(double fitted_scale, double scale_used,
                                                   const Vec3& offset) noexcept {
  vh_calibration_result out;
  // vh_calibrator_get_result assigns this over the host's structure, so a larger struct_size
  // passed in comes back as this library's size.
  out.struct_size = sizeof(vh_calibration_result);
  out.abi_version = VH_ABI_VERSION_MAJOR;
  out.fitted_scale = fitted_scale;
  out.scale_used = scale_used;
  out.offset[0] = offset.x;
  out.offset[1] = offset.y;
  out.offset[2] = offset.z;
  return out;
}

bool is_finite_pose(const vh_pose& pose) noexcept {
  for (double v : pose.position) {
    if (!std::isfinite(v)) return false;
  }
  for (double v : pose.rotation) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

}  // namespace velmo
