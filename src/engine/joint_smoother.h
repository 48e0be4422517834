// Exponential moving average with a per-joint dead band: the first filter of
// an engine side's output stage, before the velocity limit and
// hold-when-stalled.
#pragma once

#include <optional>
#include <vector>

#include "config/config.h"

namespace velmo {

struct JointSmoother {
  // Reads `joint_smoother.enabled`, `joint_smoother.alpha` and
  // `joint_smoother.deadband_rad`, each only when present; a negative dead
  // band reads as 0. Throws the configuration readers' errors for values of
  // the wrong kind, and "Config value must be a finite number: " + key for
  // an infinite or NaN alpha or dead band.
  explicit JointSmoother(const Config& config);
  JointSmoother() = default;

  bool enabled = true;  // false: joints pass through untouched and nothing is stored
  double alpha = 0.45;  // weight of the new sample; limited to [0, 1] when applied, kept as read
  double deadband_rad = 0.0;  // a filtered change below this holds the joint (rad); 0: off
  std::optional<std::vector<double>> previous_output;  // last filtered vector; absent at first

  // Filters `joints` in place: y = a x + (1 - a) p per joint, p held where
  // |y - p| is below the dead band, and stores y as the previous output. The
  // first call of an enabled smoother stores and returns its input. A length
  // other than the previous output's throws std::runtime_error "Joint
  // smoother vector size changed" and changes nothing. Allocates only on the
  // first call.
  void apply(std::vector<double>& joints);
};

}  // namespace velmo
