#include "physics/physics_step.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "config/config_test_helpers.h"
#include "physics/physics_sim.h"
#include "physics_test_support.h"
#include "test_support.h"

namespace velmo_test {
namespace {

namespace fs = std::filesystem;
using velmo::PhysicsSimHandle;

PhysicsSimHandle make_sim(const TempDir& tmp, const std::string& model, const std::string& yaml,
                          const std::string& side = "right") {
  write_file(tmp.path() / "hand/resources/mujoco" / (side + ".xml"), model);
  return velmo::create_physics_sim(config_from(yaml), tmp.path() / "hand/system.yaml", side);
}

double qpos_of(const velmo::PhysicsSim& sim, const std::string& joint) {
  return sim.data->qpos[sim.qpos_address.at(joint)];
}

const velmo::PhysicsActuatedJoint& state_of(const velmo::PhysicsSim& sim, const std::string& name) {
  for (const auto& j : sim.actuated)
    if (j.name == name) return j;
  throw std::out_of_range(name);
}

// True when the body frames in the data belong to the current positions,
// i.e. the kinematics ran after the positions last changed.
bool kinematics_current(const velmo::PhysicsSim& sim) {
  mjData* fresh = mj_makeData(sim.model);
  for (int k = 0; k < sim.model->nq; ++k) fresh->qpos[k] = sim.data->qpos[k];
  mj_kinematics(sim.model, fresh);
  bool same = true;
  for (int k = 0; k < 4 * sim.model->nbody; ++k)
    if (std::fabs(fresh->xquat[k] - sim.data->xquat[k]) > 1e-12) same = false;
  mj_deleteData(fresh);
  return same;
}

TEST(PhysicsStep, CommandsAreClampedAndUnactuatedJointsPlaced) {
  TempDir tmp;
  PhysicsSimHandle sim = make_sim(tmp, kTwoJointModel, "hand: {type: plain_hand}");

  const std::vector<double> out = sim->step({2.0, 0.3}, {"j1", "j2"});
  EXPECT_EQ(sim->data->ctrl[0], 0.5);
  EXPECT_EQ(state_of(*sim, "j1").current_command, 0.5);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], qpos_of(*sim, "j1"));
  EXPECT_NE(out[0], 2.0);
  EXPECT_EQ(out[1], qpos_of(*sim, "j2"));
  EXPECT_NEAR(out[1], 0.3, 0.05);  // placed from 0, then moved by the drive of j1
  EXPECT_EQ(sim->step_count, 1u);
  EXPECT_EQ(sim->contact_count, 0);

  sim->step({-2.0}, {"j1"});
  EXPECT_EQ(sim->data->ctrl[0], -0.5);
}

TEST(PhysicsStep, ListLengthsAndUnknownNames) {
  TempDir tmp;
  PhysicsSimHandle sim = make_sim(tmp, kTwoJointModel, "hand: {type: plain_hand}");
  std::vector<double> out = sim->step({0.1, 0.25, 0.7}, {"j1"});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], qpos_of(*sim, "j1"));
  EXPECT_EQ(out[1], 0.25);
  EXPECT_EQ(out[2], 0.7);

  out = sim->step({0.1}, {"j1", "j2", "j3"});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], qpos_of(*sim, "j1"));

  out = sim->step({0.4, 0.6}, {"nope", "j2"});
  EXPECT_EQ(out[0], 0.4);
  EXPECT_EQ(out[1], qpos_of(*sim, "j2"));
}

TEST(PhysicsStep, SubstepsAndVelocityReset) {
  TempDir tmp;
  PhysicsSimHandle sim = make_sim(
      tmp, kTwoJointModel, "hand: {type: plain_hand}\nviewer: {physics_steps_per_render: 3}");
  sim->step({0.2}, {"j1"});
  EXPECT_EQ(sim->step_count, 3u);
  sim->step({0.2}, {"j1"});
  EXPECT_EQ(sim->step_count, 6u);

  // A velocity left on the free joint carries over unless reset_qvel.
  for (bool reset : {false, true}) {
    TempDir dir;
    PhysicsSimHandle s = make_sim(dir, kTwoJointModel,
                                  std::string("hand: {type: plain_hand}\nviewer: "
                                              "{physics_reset_qvel: ") +
                                      (reset ? "true}" : "false}"));
    const double before = qpos_of(*s, "j2");
    s->data->qvel[s->dof_address.at("j2")] = 5.0;
    s->step({0.2}, {"j1"});
    const double moved = std::fabs(qpos_of(*s, "j2") - before);
    if (reset)
      EXPECT_LT(moved, 1e-4);
    else
      EXPECT_GT(moved, 5e-3);
  }
}

// ortel5 names its MuJoCo joints "<side>_viewer_<joint>"; j3 is limited to
// +-0.2 and has no actuator.
const char* const kOrtelModel = R"(<mujoco model="ortel">
  <compiler angle="radian"/>
  <option timestep="0.002" gravity="0 0 0"/>
  <worldbody>
    <body name="b1">
      <joint name="left_viewer_j1" axis="0 0 1" range="-1 1" limited="true"/>
      <geom type="capsule" size="0.01" fromto="0 0 0 0.1 0 0" mass="0.1"/>
    </body>
    <body name="b3" pos="1 0 0">
      <joint name="left_viewer_j3" axis="0 0 1" range="-0.2 0.2" limited="true"/>
      <geom type="capsule" size="0.01" fromto="0 0 0 0.1 0 0" mass="0.1" contype="0" conaffinity="0"/>
    </body>
  </worldbody>
  <actuator><position joint="left_viewer_j1" kp="5"/></actuator>
</mujoco>
)";

TEST(PhysicsStep, Ortel5ClampsLimitedJointsToTheirRange) {
  TempDir tmp;
  PhysicsSimHandle sim = make_sim(tmp, kOrtelModel, "hand: {type: ortel5}", "left");
  EXPECT_EQ(sim->joint_name_prefix, "left_viewer_");
  EXPECT_TRUE(sim->clamp_to_limits);

  std::vector<double> out = sim->step({0.0, 0.5}, {"j1", "j3"});
  EXPECT_EQ(out[1], 0.2);
  EXPECT_EQ(qpos_of(*sim, "left_viewer_j3"), 0.2);
  EXPECT_TRUE(kinematics_current(*sim));  // the clamp ran mj_forward

  // Inside the range nothing is clamped and mj_forward does not run: the
  // frames still belong to the positions before integration.
  sim->data->qvel[sim->dof_address.at("left_viewer_j3")] = 10.0;
  out = sim->step({0.0, 0.1}, {"j1", "j3"});
  EXPECT_NEAR(out[1], 0.12, 1e-3);
  EXPECT_FALSE(kinematics_current(*sim));
}

TEST(PhysicsStep, OtherHandTypesNeitherPrefixNorClamp) {
  TempDir tmp;
  PhysicsSimHandle sim = make_sim(tmp, kOrtelModel, "hand: {type: plain_hand}", "left");
  EXPECT_EQ(sim->joint_name_prefix, "");
  std::vector<double> out = sim->step({0.0, 0.5}, {"j1", "j3"});
  EXPECT_EQ(out[1], 0.5);  // no MuJoCo joint of that name without the prefix
  out = sim->step({0.0, 0.5}, {"left_viewer_j1", "left_viewer_j3"});
  EXPECT_GT(out[1], 0.2);
}

TEST(PhysicsStep, Kalo3RelaxationRule) {
  struct Case {
    double w, d, c, kept;
  };
  const std::vector<Case> cases = {
      // command standing still: 0.35 of the change, bounded to 0.01
      {0.02, 0.0, 0.0, 0.007},
      {0.1, 0.0, 0.0, 0.01},
      {-0.1, 0.0, 0.0, -0.01},
      // ... and a small reversal of the last correction is dropped
      {0.01, 0.0, -1.0, 0.0},
      {0.01, 0.0, 1.0, 0.0035},
      {-0.01, 0.0, 1.0, 0.0},
      {-0.02, 0.0, -1.0, -0.007},
      {0.03, 0.0, -1.0, 0.01},  // a reversal above 0.005 stays
      // a moving command: nothing against its direction, bounded by |d| + 0.01
      {-0.01, 0.001, 0.0, 0.0},
      {0.05, 0.001, 1.0, 0.011},
      {0.01, 0.001, -1.0, 0.0},  // |d| <= 0.002: the small reversal is still dropped
      {0.05, 0.004, 0.0, 0.014},
      {0.01, 0.004, -1.0, 0.0035},  // |d| > 0.002: no small-reversal rule
      {-0.02, -0.004, 0.0, -0.007},
      {0.02, -0.004, 0.0, 0.0},
      // below 0.0005 the direction of the command does not count
      {-0.01, 0.0003, 0.0, -0.0035},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(velmo::relaxed_position_change(c.w, c.d, c.c), c.kept, 1e-15)
        << "w=" << c.w << " d=" << c.d << " c=" << c.c;
}

// A slider that the test places inside (s = 0) or far above (s = 1) a fixed
// block, and an actuated arm that never collides.
const char* const kContactModel = R"(<mujoco model="contact">
  <compiler angle="radian"/>
  <option timestep="0.002" gravity="0 0 0"/>
  <worldbody>
    <geom name="block" type="box" size="0.05 0.05 0.05"/>
    <body name="slider">
      <joint name="s" type="slide" axis="0 0 1"/>
      <geom type="sphere" size="0.02" mass="0.1"/>
    </body>
    <body name="arm" pos="1 0 0">
      <joint name="j1" axis="0 0 1"/>
      <geom type="capsule" size="0.01" fromto="0 0 0 0.1 0 0" mass="0.1" contype="0" conaffinity="0"/>
    </body>
  </worldbody>
  <actuator><position joint="j1" kp="2"/></actuator>
</mujoco>
)";

TEST(PhysicsStep, Kalo3RelaxesTheContactCallAndTheTwoAfter) {
  TempDir tmp;
  PhysicsSimHandle sim = make_sim(tmp, kContactModel, "hand: {type: kalo3}");
  // The same model without relaxation shows what MuJoCo alone would give.
  PhysicsSimHandle raw = make_sim(tmp, kContactModel, "hand: {type: plain_hand}");
  ASSERT_TRUE(sim->relax_in_contact);
  ASSERT_FALSE(raw->relax_in_contact);

  const std::vector<double> slider = {1.0, 1.0, 0.0, 1.0, 1.0, 1.0};
  const std::vector<int> hold = {0, 0, 3, 2, 1, 0};
  const std::vector<bool> relaxed = {false, false, true, true, true, false};
  const int j1_dof = sim->dof_address.at("j1");
  for (std::size_t k = 0; k < slider.size(); ++k) {
    mj_copyData(raw->data, raw->model, sim->data);
    const velmo::PhysicsActuatedJoint before = state_of(*sim, "j1");
    const std::vector<double> targets = {0.1 * static_cast<double>(k + 1), slider[k]};
    const std::vector<double> out = sim->step(targets, {"j1", "s"});
    raw->step(targets, {"j1", "s"});

    EXPECT_EQ(sim->contact_count > 0, slider[k] == 0.0) << "call " << k;
    EXPECT_EQ(sim->contact_hold, hold[k]) << "call " << k;
    const double simulated = qpos_of(*raw, "j1");
    const velmo::PhysicsActuatedJoint& after = state_of(*sim, "j1");
    if (relaxed[k]) {
      const double kept = velmo::relaxed_position_change(
          simulated - before.last_output, after.current_command - before.previous_command,
          before.last_correction);
      EXPECT_NE(kept, simulated - before.last_output) << "call " << k;
      EXPECT_DOUBLE_EQ(out[0], before.last_output + kept) << "call " << k;
      EXPECT_DOUBLE_EQ(sim->data->qvel[j1_dof], 0.35 * raw->data->qvel[j1_dof]) << "call " << k;
      EXPECT_DOUBLE_EQ(after.last_correction, kept);
    } else {
      EXPECT_EQ(out[0], simulated) << "call " << k;
      EXPECT_EQ(sim->data->qvel[j1_dof], raw->data->qvel[j1_dof]) << "call " << k;
      EXPECT_DOUBLE_EQ(after.last_correction, simulated - before.last_output);
    }
    EXPECT_EQ(after.last_output, out[0]);
    EXPECT_EQ(after.previous_command, after.current_command);
  }
}

}  // namespace
}  // namespace velmo_test
