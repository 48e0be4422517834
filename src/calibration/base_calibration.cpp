#include "calibration/base_calibration.h"

#include <algorithm>
#include <stdexcept>

#include "common/vec_math.h"

namespace velmo {

namespace {

// y = M (R l + p): the matched point carried into the target frame.
Vec3 matched_point(const BaseCalibrationObservation& o, const Mat3& transform) {
  const Vec3 x = vec3_add(mat3_mul_vec(o.tip_rotation, o.local_tip_point), o.tip_position);
  return mat3_mul_vec(transform, x);
}

Vec3 divided(const Vec3& v, double d) {
  return {v.x / d, v.y / d, v.z / d};
}

}  // namespace

BaseCalibrationFit fit_base_calibration(const std::vector<BaseCalibrationObservation>& observations,
                                        const Mat3& transform, double scale_bias,
                                        std::optional<double> fixed_scale) {
  if (observations.empty())
    throw std::runtime_error("Base calibration requires at least one observation");

  double weight_sum = 0.0;
  Vec3 y_sum;
  Vec3 t_sum;
  for (const BaseCalibrationObservation& o : observations) {
    const Vec3 y = matched_point(o, transform);
    weight_sum += o.weight;
    y_sum = vec3_add(y_sum, vec3_scale(y, o.weight));
    t_sum = vec3_add(t_sum, vec3_scale(o.target_point, o.weight));
  }
  const double divisor = std::max(weight_sum, 1e-9);
  const Vec3 y_mean = divided(y_sum, divisor);
  const Vec3 t_mean = divided(t_sum, divisor);

  double covariance = 0.0;
  double spread = 0.0;
  for (const BaseCalibrationObservation& o : observations) {
    const Vec3 dy = vec3_sub(matched_point(o, transform), y_mean);
    const Vec3 dt = vec3_sub(o.target_point, t_mean);
    covariance += o.weight * vec3_dot(dt, dy);
    spread += o.weight * vec3_dot(dy, dy);
  }

  BaseCalibrationFit fit;
  fit.fitted_scale = covariance / std::max(spread, 1e-9);
  fit.scale_used = fixed_scale ? *fixed_scale : fit.fitted_scale + scale_bias;

  Vec3 offset_sum;
  for (const BaseCalibrationObservation& o : observations) {
    const Vec3 y = matched_point(o, transform);
    offset_sum = vec3_add(
        offset_sum, vec3_scale(vec3_sub(o.target_point, vec3_scale(y, fit.scale_used)), o.weight));
  }
  fit.offset = divided(offset_sum, divisor);
  return fit;
}

}  // namespace velmo
