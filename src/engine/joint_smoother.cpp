/*
 * Blends each joint vector in place with the previous output, a memory that a failing engine step
 * puts back.
 */
#include "engine/joint_smoother.h"

#include <cmath>
#include <stdexcept>

#include "config/config_access.h"

namespace velmo {

JointSmoother::JointSmoother(const Config& config) {
  enabled = config_get_bool_or(config, "joint_smoother.enabled", enabled);
  alpha = config_get_finite_double_or(config, "joint_smoother.alpha", alpha);
  deadband_rad = config_get_finite_double_or(config, "joint_smoother.deadband_rad", deadband_rad);
  if (deadband_rad < 0.0) deadband_rad = 0.0;
}

void JointSmoother::apply(std::vector<double>& joints) {
  if (!enabled) return;
  // The first vector passes unchanged and seeds the memory.
  if (!previous_output) {
    previous_output = joints;
    return;
  }
  std::vector<double>& previous = *previous_output;
  if (previous.size() != joints.size()) {
    throw std::runtime_error("Joint smoother vector size changed");
  }
  // Explicit comparisons, so that a NaN alpha stays NaN instead of being
  // clamped into range.
  double a = alpha;
  if (a < 0.0) a = 0.0;
  if (a > 1.0) a = 1.0;
  const bool deadband = deadband_rad > 0.0;
  for (std::size_t i = 0; i < joints.size(); ++i) {
    double y = a * joints[i] + (1.0 - a) * previous[i];
    // The blended change is tested, not the raw one: with alpha 0.5 and deadband 0.01, an input
    // 0.015 away moves y by 0.0075 and is held, while one 0.03 away passes.
    if (deadband && std::abs(y - previous[i]) < deadband_rad) y = previous[i];
    joints[i] = y;
    previous[i] = y;
  }
}

}  // namespace velmo
