// Closed-form weighted least-squares fit of one uniform hand scale and one
// translation that carry measured fingertip points onto robot targets under
// a fixed rotation: t ~ s * M * (R * l + p) + offset.
#pragma once

#include <optional>
#include <vector>

#include "common/vec_math.h"

namespace velmo {

// One measured human fingertip point against one robot target.
struct BaseCalibrationObservation {
  Vec3 tip_position;                    // measured fingertip position p, metres
  Mat3 tip_rotation = mat3_identity();  // measured fingertip rotation R (row-major)
  Vec3 local_tip_point;  // point l in the fingertip frame that is matched, metres (zero: the tip)
  Vec3 target_point;     // robot target t, metres
  double weight = 1.0;   // weight w; used unchanged (neither clamped nor checked)
};

// The fitted hand scale and translation.
struct BaseCalibrationFit {
  double fitted_scale = 0.0;  // least-squares scale
  double scale_used = 0.0;    // the fixed scale when given, else fitted_scale + scale bias
  Vec3 offset;                // translation fitted for scale_used, metres
};

// Fits the scale and offset of `observations` under `transform` M. Degenerate
// input gives numbers, not errors (the weight sum and the spread are floored
// at 1e-9): all weights zero gives fitted_scale 0 and offset 0, coincident
// points give fitted_scale 0. Non-finite input propagates. Throws
// std::runtime_error "Base calibration requires at least one observation".
BaseCalibrationFit fit_base_calibration(const std::vector<BaseCalibrationObservation>& observations,
                                        const Mat3& transform, double scale_bias,
                                        std::optional<double> fixed_scale);

}  // namespace velmo
