// The closed-form hand scale and offset fit.
#include "calibration/base_calibration.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/vec_math_checks.h"
#include "config/config_test_helpers.h"

namespace velmo {
namespace {

using velmo_test::error_of;
using velmo_test::rot_y;
using velmo_test::rot_z;
using velmo_test::vec_near;

// Leaves tip_rotation and local_tip_point at their defaults. Expected values built from p alone
// hold only while those defaults add nothing to the tip position.
BaseCalibrationObservation observation(const Vec3& p, const Vec3& t, double w = 1.0) {
  BaseCalibrationObservation o;
  o.tip_position = p;
  o.target_point = t;
  o.weight = w;
  return o;
}

// Targets 2 y + (0.01, 0, 0) at four distinct points; y_mean = (0.025, 0.0125, 0.0075).
std::vector<BaseCalibrationObservation> doubled_points() {
  // The points must differ, since the scale is found from their spread about the mean. kMean is
  // worked out by hand from them, so change both together.
  const Vec3 points[] = {{0.01, 0.0, 0.0}, {0.05, 0.02, 0.0}, {0.0, 0.03, 0.01}, {0.04, 0.0, 0.02}};
  std::vector<BaseCalibrationObservation> obs;
  for (const Vec3& p : points)
    obs.push_back(observation(p, vec3_add(vec3_scale(p, 2.0), {0.01, 0, 0})));
  return obs;
}

// Unweighted mean, valid because each point has weight 1: x is (0.01 + 0.05 + 0 + 0.04) / 4 =
// 0.025.
const Vec3 kMean{0.025, 0.0125, 0.0075};

TEST(BaseCalibrationFit, RecoversScaleAndAppliesTheBias) {
  const BaseCalibrationFit fit =
      fit_base_calibration(doubled_points(), mat3_identity(), 0.1, std::nullopt);
  EXPECT_NEAR(fit.fitted_scale, 2.0, 1e-12);
  // The bias is added to the fitted scale, 2.0 + 0.1, not multiplied into it.
  EXPECT_NEAR(fit.scale_used, 2.1, 1e-12);
  // The offset is the target mean minus scale_used times the point mean: 2 y + (0.01, 0, 0) - 2.1
  // y at the mean, which gives (0.0075, -0.00125, -0.00075).
  EXPECT_TRUE(vec_near(fit.offset, vec3_sub({0.01, 0, 0}, vec3_scale(kMean, 0.1)), 1e-12));
}

TEST(BaseCalibrationFit, FixedScaleReplacesTheFittedOne) {
  const BaseCalibrationFit fit = fit_base_calibration(doubled_points(), mat3_identity(), 0.1, 1.5);
  EXPECT_NEAR(fit.fitted_scale, 2.0, 1e-12);
  // The 0.1 bias is not added to a fixed scale, while fitted_scale still reports the value from
  // the data.
  EXPECT_EQ(fit.scale_used, 1.5);
  const Vec3 t_mean = vec3_add(vec3_scale(kMean, 2.0), {0.01, 0, 0});
  EXPECT_TRUE(vec_near(fit.offset, vec3_sub(t_mean, vec3_scale(kMean, 1.5)), 1e-12));
}

TEST(BaseCalibrationFit, TransformAndLocalTipPoint) {
  // Quarter turn about z: l = (0.01, 0, 0) lands at p + (0, 0.01, 0).
  BaseCalibrationObservation o = observation({0.1, 0.2, 0.3}, {0, 0, 0});
  o.tip_rotation = rot_z(90);
  o.local_tip_point = {0.01, 0.0, 0.0};
  const BaseCalibrationFit single = fit_base_calibration({o}, mat3_identity(), 0.1, std::nullopt);
  EXPECT_EQ(single.fitted_scale, 0.0);  // one point has no spread
  EXPECT_EQ(single.scale_used, 0.1);
  // The point is (0.1, 0.21, 0.3) and the target is zero, so the offset is -0.1 times the point.
  EXPECT_TRUE(vec_near(single.offset, {-0.01, -0.021, -0.03}, 1e-15));

  // Targets made through a transform M are fitted exactly under M.
  const Mat3 m = mat3_mul(rot_y(30), rot_z(-20));
  std::vector<BaseCalibrationObservation> obs = doubled_points();
  for (BaseCalibrationObservation& ob : obs) {
    ob.tip_rotation = rot_y(45);
    ob.local_tip_point = {0.0, 0.0, 0.005};
    const Vec3 x = vec3_add(mat3_mul_vec(ob.tip_rotation, ob.local_tip_point), ob.tip_position);
    // Same order as the fit: local point turned and added to the tip, then M, then scale, then
    // offset.
    ob.target_point = vec3_add(vec3_scale(mat3_mul_vec(m, x), 1.3), {0.0, 0.02, -0.01});
  }
  // A zero bias is needed here, otherwise the offset would shift to make up for the changed scale.
  const BaseCalibrationFit fit = fit_base_calibration(obs, m, 0.0, std::nullopt);
  EXPECT_NEAR(fit.fitted_scale, 1.3, 1e-12);
  EXPECT_TRUE(vec_near(fit.offset, {0.0, 0.02, -0.01}, 1e-12));
}

TEST(BaseCalibrationFit, Weights) {
  // A weight-0 outlier changes nothing.
  std::vector<BaseCalibrationObservation> obs = doubled_points();
  obs.push_back(observation({1.0, 1.0, 1.0}, {-5.0, 3.0, 0.0}, 0.0));
  const BaseCalibrationFit with = fit_base_calibration(obs, mat3_identity(), 0.1, std::nullopt);
  const BaseCalibrationFit without =
      fit_base_calibration(doubled_points(), mat3_identity(), 0.1, std::nullopt);
  EXPECT_NEAR(with.fitted_scale, without.fitted_scale, 1e-12);
  EXPECT_TRUE(vec_near(with.offset, without.offset, 1e-12));

  // All weights 0: the floors keep it finite.
  for (BaseCalibrationObservation& o : obs) o.weight = 0.0;
  // With no weight the means come out as zero too, so the bias scale of 0.1 leaves an exactly zero
  // offset.
  const BaseCalibrationFit none = fit_base_calibration(obs, mat3_identity(), 0.1, std::nullopt);
  EXPECT_EQ(none.fitted_scale, 0.0);
  EXPECT_EQ(none.scale_used, 0.1);
  EXPECT_TRUE(vec_near(none.offset, {0, 0, 0}, 0.0));
  EXPECT_EQ(fit_base_calibration(obs, mat3_identity(), 0.1, 1.2).scale_used, 1.2);
}

// Unlike a list whose weights are all 0, an empty list throws.
TEST(BaseCalibrationFit, EmptyListFails) {
  EXPECT_EQ(error_of<std::runtime_error>(
                [] { fit_base_calibration({}, mat3_identity(), 0.1, std::nullopt); }),
            "Base calibration requires at least one observation");
}

}  // namespace
}  // namespace velmo
