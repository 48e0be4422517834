#include "common/vec_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "common/vec_math_checks.h"

namespace velmo {
namespace {

using velmo_test::mat_near;

void expect_rotation(const Mat3& m) {
  const Mat3 mtm = mat3_mul(mat3_transpose(m), m);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(mtm(r, c), r == c ? 1.0 : 0.0, 1e-12);
  EXPECT_NEAR(mat3_det(m), 1.0, 1e-12);
}

TEST(FrameFromAxes, WorkedExamples) {
  EXPECT_TRUE(
      mat_near(frame_from_axes({0, 0, 1}, {-1, 0, 0}), Mat3{{0, 0, -1, 0, 1, 0, 1, 0, 0}}, 1e-15));
  EXPECT_TRUE(
      mat_near(frame_from_axes({0, 0, 1}, {1, 0, 0}), Mat3{{0, 0, 1, 0, -1, 0, 1, 0, 0}}, 1e-15));
}

TEST(FrameFromAxes, Fallbacks) {
  struct Case {
    Vec3 primary, hint;
    Vec3 x, y, z;
  };
  const Case cases[] = {
      // Zero primary: x falls back to (1, 0, 0); hint z stays.
      {{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
      // Primary of length exactly 1e-9 takes the fallback too.
      {{1e-9, 0, 0}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
      // Hint parallel to the primary: H falls back to (0, 0, 1).
      {{1, 0, 0}, {2, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
      // Primary z with a parallel hint: H = z is parallel to X, Y falls back,
      // and Z = X x Y.
      {{0, 0, 1}, {0, 0, 3}, {0, 0, 1}, {0, 1, 0}, {-1, 0, 0}},
  };
  for (const Case& c : cases) {
    const Mat3 f = frame_from_axes(c.primary, c.hint);
    EXPECT_TRUE(
        mat_near(f, Mat3{{c.x.x, c.y.x, c.z.x, c.x.y, c.y.y, c.z.y, c.x.z, c.y.z, c.z.z}}, 1e-15));
  }
  // Length 2e-9 is above the guard and is normalised.
  EXPECT_NEAR(frame_from_axes({0, 2e-9, 0}, {0, 0, 1})(1, 0), 1.0, 1e-12);
}

TEST(FrameFromAxes, XAxisIsThePrimaryDividedByItsLength) {
  // 7 / |(5, 1, 7)| and 7 * (1 / |(5, 1, 7)|) differ in the last bit.
  const Vec3 p{5, 1, 7};
  const double n = std::sqrt(5.0 * 5.0 + 1.0 * 1.0 + 7.0 * 7.0);
  const Mat3 f = frame_from_axes(p, {0, 0, 1});
  EXPECT_EQ(f(0, 0), 5.0 / n);
  EXPECT_EQ(f(1, 0), 1.0 / n);
  EXPECT_EQ(f(2, 0), 7.0 / n);
}

TEST(FrameFromAxes, AlwaysARotationForFiniteInput) {
  const Vec3 dirs[] = {{0, 0, 0}, {1, 2, 3},      {-1e-12, 0, 0},
                       {0, 0, 5}, {1e3, -1e3, 3}, {-2, 0.5, 1e-3}};
  for (const Vec3& p : dirs)
    for (const Vec3& h : dirs) expect_rotation(frame_from_axes(p, h));
}

TEST(FrameFromAxes, NaNPropagates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Mat3 f = frame_from_axes({nan, 0, 0}, {0, 0, 1});
  EXPECT_TRUE(std::isnan(f(0, 0)));
}

// A matrix starts at zero like every other value type; only a pose starts
// at the identity rotation.
TEST(Mat3Ops, DefaultsAreZeroMatrixAndIdentityPose) {
  EXPECT_EQ(Mat3{}.m, (std::array<double, 9>{}));
  EXPECT_EQ(Pose{}.rotation.m, mat3_identity().m);
  EXPECT_EQ(mat3_identity().m, (std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  std::map<int, Mat3> by_key;
  EXPECT_EQ(by_key[0].m, Mat3{}.m);
}

TEST(Mat3Ops, ProductsTransposeAndDeterminant) {
  Mat3 a;
  a.m = {1, 2, 3, 4, 5, 6, 7, 8, 10};
  Mat3 b;
  b.m = {0, 1, 0, -1, 0, 0, 0, 0, 1};
  EXPECT_TRUE(mat_near(mat3_mul_swapped(a, b), mat3_mul(b, a), 1e-15));
  EXPECT_TRUE(mat_near(mat3_mul(a, b), Mat3{{-2, 1, 3, -5, 4, 6, -8, 7, 10}}, 1e-15));
  EXPECT_TRUE(mat_near(mat3_transpose(a), Mat3{{1, 4, 7, 2, 5, 8, 3, 6, 10}}, 1e-15));
  // Exactly the three products summed: negative zeros stay negative.
  Mat3 minus;
  minus.m = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
  Mat3 zero;
  zero.m.fill(0.0);
  EXPECT_TRUE(std::signbit(mat3_mul(minus, zero)(1, 2)));
  EXPECT_DOUBLE_EQ(mat3_det(mat3_identity()), 1.0);
  EXPECT_DOUBLE_EQ(mat3_det(a), -3.0);
  Mat3 twin;
  twin.m = {1, 2, 3, 1, 2, 3, 0, 4, 5};
  EXPECT_DOUBLE_EQ(mat3_det(twin), 0.0);
  const Vec3 t{1, 2, 3};
  const Vec3 moved = transform_point({0, 0, 0}, t, a);
  EXPECT_EQ(moved.x, 1);
  EXPECT_EQ(moved.y, 2);
  EXPECT_EQ(moved.z, 3);
  const Vec3 rv = mat3_mul_vec(b, {1, 0, 0});
  EXPECT_EQ(rv.y, -1);
}

TEST(Mat3Ops, EigenRoundTripAndMatrixRecord) {
  Mat3 a;
  a.m = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const Eigen::Matrix3d e = mat3_to_eigen(a);
  EXPECT_EQ(e(0, 1), 2);
  EXPECT_EQ(e(1, 0), 4);
  EXPECT_TRUE(mat_near(mat3_from_eigen(e), a, 1e-15));

  Eigen::MatrixXd m(3, 5);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 5; ++j) m(i, j) = 10 * i + j;
  const MatrixRecord rec = matrix_record_from_eigen(m);
  EXPECT_EQ(rec.rows, 3u);
  EXPECT_EQ(rec.cols, 5u);
  EXPECT_EQ(rec.data[7], 12.0);
}

TEST(Vec3Ops, Basics) {
  EXPECT_DOUBLE_EQ(vec3_norm({3, 4, 12}), 13.0);
  const Vec3 s = vec3_scale(vec3_sub({3, 4, 5}, vec3_add({1, 1, 1}, {1, 1, 1})), 2.0);
  EXPECT_EQ(s.x, 2);
  EXPECT_EQ(s.y, 4);
  EXPECT_EQ(s.z, 6);
}

}  // namespace
}  // namespace velmo
