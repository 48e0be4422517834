// Proves that both kinematics and physics dependencies link and run in the
// configuration the library uses: Pinocchio builds a model from a URDF file and
// MuJoCo loads an MJCF file, with the MuJoCo library matching its headers.
#include <gtest/gtest.h>
#include <mujoco/mujoco.h>

#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>
#include <pinocchio/parsers/urdf.hpp>

#include "test_support.h"

namespace {

// One revolute joint and one fixed joint. With mcp at zero, tip lies 0.05 + 0.04 = 0.09 above
// palm, the height the test expects from forward kinematics.
constexpr char kUrdf[] = R"(<?xml version="1.0"?>
<robot name="one_finger">
  <link name="palm"/>
  <link name="proximal"/>
  <link name="tip"/>
  <joint name="mcp" type="revolute">
    <parent link="palm"/><child link="proximal"/>
    <origin xyz="0 0 0.05"/><axis xyz="0 1 0"/>
    <limit lower="0" upper="1.5" effort="1" velocity="1"/>
  </joint>
  <joint name="tip_fixed" type="fixed">
    <parent link="proximal"/><child link="tip"/>
    <origin xyz="0 0 0.04"/>
  </joint>
</robot>
)";

// The geom is what gives the moving body its mass and inertia, since no inertial element is
// written; MuJoCo refuses a moving body without them.
constexpr char kMjcf[] = R"(<mujoco model="one_finger">
  <worldbody>
    <body name="proximal" pos="0 0 0.05">
      <joint name="mcp" type="hinge" axis="0 1 0" range="0 1.5"/>
      <geom type="capsule" size="0.008 0.02" pos="0 0 0.02"/>
    </body>
  </worldbody>
  <actuator><position name="mcp" joint="mcp" kp="5"/></actuator>
</mujoco>
)";

TEST(DependencyLink, PinocchioBuildsAModelFromUrdf) {
  velmo_test::TempDir dir;
  const auto path = velmo_test::write_file(dir / "one_finger.urdf", kUrdf);
  pinocchio::Model model;
  pinocchio::urdf::buildModel(path.string(), model);
  ASSERT_EQ(model.njoints, 2);  // universe and mcp
  EXPECT_EQ(model.names[1], "mcp");
  ASSERT_TRUE(model.existFrame("tip"));

  // Data holds the results computed for this model and is sized from it, so it can be built only
  // once the URDF has been parsed.
  pinocchio::Data data(model);
  pinocchio::framesForwardKinematics(model, data, pinocchio::neutral(model));
  // framesForwardKinematics fills oMf for fixed frames too, so tip can be read although its joint
  // adds no degree of freedom.
  EXPECT_NEAR(data.oMf[model.getFrameId("tip")].translation().z(), 0.09, 1e-12);
}

TEST(DependencyLink, MujocoLoadsAModelAndMatchesItsHeaders) {
  // Compares the version of the library loaded at run time with the number compiled in from the
  // header.
  EXPECT_EQ(mj_version(), mjVERSION_HEADER);
  velmo_test::TempDir dir;
  const auto path = velmo_test::write_file(dir / "one_finger.xml", kMjcf);
  char error[1000] = "";
  mjModel* model = mj_loadXML(path.string().c_str(), nullptr, error, sizeof error);
  ASSERT_NE(model, nullptr) << error;
  EXPECT_EQ(model->njnt, 1);
  EXPECT_EQ(model->nu, 1);
  EXPECT_EQ(mj_name2id(model, mjOBJ_JOINT, "mcp"), 0);
  mjData* data = mj_makeData(model);
  ASSERT_NE(data, nullptr);
  // The servo is commanded to a positive angle. The check afterwards asks only that the joint
  // moved in that direction, so it doesn't depend on gains or settling time.
  data->ctrl[0] = 0.5;
  for (int i = 0; i < 200; ++i) mj_step(model, data);
  EXPECT_GT(data->qpos[0], 0.0);
  mj_deleteData(data);
  mj_deleteModel(model);
}

}  // namespace
