// The bundled dynamic OpenXR hand's MuJoCo models: they load, drive every joint of the metadata
// with a position actuator limited like the joint, start the rest pose free of contacts, and are
// kinematic twins of the URDF templates beside them.
#include <gtest/gtest.h>
#include <mujoco/mujoco.h>
#include <yaml-cpp/yaml.h>

#include <Eigen/Core>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>
#include <pinocchio/parsers/urdf.hpp>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

fs::path hand_dir() {
  return velmo_test::resources_dir() / "hands" / "dynamic_openxr_hand";
}

struct ModelDeleter {
  void operator()(mjModel* m) const { mj_deleteModel(m); }
};
struct DataDeleter {
  void operator()(mjData* d) const { mj_deleteData(d); }
};
using ModelPtr = std::unique_ptr<mjModel, ModelDeleter>;
using DataPtr = std::unique_ptr<mjData, DataDeleter>;

ModelPtr load_mjcf(const std::string& side) {
  char error[1024] = {0};
  const std::string path = (hand_dir() / "resources" / "mujoco" / (side + ".xml")).string();
  ModelPtr model(mj_loadXML(path.c_str(), nullptr, error, sizeof(error)));
  EXPECT_TRUE(model) << path << ": " << error;
  return model;
}

YAML::Node side_metadata(const std::string& side) {
  return YAML::LoadFile((hand_dir() / "resources" / "pinocchio" / "metadata.yaml").string())[side];
}

// The rest pose of pose_library.yaml as joint name -> angle.
std::map<std::string, double> open_pose(const YAML::Node& meta) {
  std::map<std::string, double> angles;
  for (const auto& item : YAML::LoadFile((hand_dir() / "pose_library.yaml").string())["poses"]) {
    if (item["name"].as<std::string>() != "open") continue;
    for (const auto& finger : item["finger_angles_rad"]) {
      const auto names =
          meta["pose_joint_names"][finger.first.as<std::string>()].as<std::vector<std::string>>();
      const auto values = finger.second.as<std::vector<double>>();
      for (std::size_t i = 0; i < names.size() && i < values.size(); ++i)
        angles[names[i]] = values[i];
    }
  }
  EXPECT_FALSE(angles.empty());
  return angles;
}

TEST(BundledMujocoModels, EveryJointHasALimitedPositionActuator) {
  for (const std::string side : {"right", "left"}) {
    SCOPED_TRACE(side);
    const ModelPtr m = load_mjcf(side);
    ASSERT_TRUE(m);
    const YAML::Node meta = side_metadata(side);
    const auto order = meta["joint_order"].as<std::vector<std::string>>();
    EXPECT_EQ(m->njnt, static_cast<int>(order.size()));
    EXPECT_EQ(m->nu, static_cast<int>(order.size()));
    for (const auto& name : order) {
      const int j = mj_name2id(m.get(), mjOBJ_JOINT, name.c_str());
      ASSERT_GE(j, 0) << name;
      const auto limits = meta["joint_limits_rad"][name].as<std::vector<double>>();
      EXPECT_EQ(m->jnt_type[j], mjJNT_HINGE) << name;
      EXPECT_TRUE(m->jnt_limited[j]) << name;
      EXPECT_EQ(m->jnt_range[2 * j], limits[0]) << name;
      EXPECT_EQ(m->jnt_range[2 * j + 1], limits[1]) << name;
      int actuators = 0;
      for (int a = 0; a < m->nu; ++a) {
        if (m->actuator_trntype[a] != mjTRN_JOINT || m->actuator_trnid[2 * a] != j) continue;
        ++actuators;
        EXPECT_EQ(m->actuator_biastype[a], mjBIAS_AFFINE) << name << " is not a position servo";
        EXPECT_TRUE(m->actuator_ctrllimited[a]) << name;
        EXPECT_EQ(m->actuator_ctrlrange[2 * a], limits[0]) << name;
        EXPECT_EQ(m->actuator_ctrlrange[2 * a + 1], limits[1]) << name;
      }
      EXPECT_EQ(actuators, 1) << name;
    }
  }
}

TEST(BundledMujocoModels, TwinsOfTheUrdfTemplates) {
  for (const std::string side : {"right", "left"}) {
    SCOPED_TRACE(side);
    const ModelPtr m = load_mjcf(side);
    ASSERT_TRUE(m);
    DataPtr d(mj_makeData(m.get()));
    pinocchio::Model urdf;
    pinocchio::urdf::buildModel(
        (hand_dir() / "resources" / "pinocchio" / (side + ".urdf")).string(), urdf);
    pinocchio::Data pd(urdf);

    const YAML::Node meta = side_metadata(side);
    // The rest pose, and a pose with every joint at the middle of its range.
    std::map<std::string, double> middle;
    for (const auto& name : meta["joint_order"].as<std::vector<std::string>>()) {
      const auto limits = meta["joint_limits_rad"][name].as<std::vector<double>>();
      middle[name] = 0.5 * (limits[0] + limits[1]);
    }
    const std::map<std::string, double> rest = open_pose(meta);
    const std::map<std::string, double>* const poses[] = {&rest, &middle};
    for (const auto* pose : poses) {
      Eigen::VectorXd q = Eigen::VectorXd::Zero(urdf.nq);
      mju_zero(d->qpos, m->nq);
      for (const auto& [name, value] : *pose) {
        q[urdf.joints[urdf.getJointId(name)].idx_q()] = value;
        d->qpos[m->jnt_qposadr[mj_name2id(m.get(), mjOBJ_JOINT, name.c_str())]] = value;
      }
      pinocchio::forwardKinematics(urdf, pd, q);
      pinocchio::updateFramePlacements(urdf, pd);
      mj_forward(m.get(), d.get());
      if (pose == &rest) EXPECT_EQ(d->ncon, 0) << "the rest pose starts in contact";

      // Every URDF link is a body with the same pose (the root link sits at the world origin).
      for (const auto& frame : urdf.frames) {
        if (frame.type != pinocchio::BODY) continue;
        const int b = mj_name2id(m.get(), mjOBJ_BODY, frame.name.c_str());
        ASSERT_GE(b, 0) << frame.name;
        const pinocchio::SE3& placement = pd.oMf[urdf.getFrameId(frame.name, pinocchio::BODY)];
        const Eigen::Map<const Eigen::Vector3d> xpos(d->xpos + 3 * b);
        const Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>> xmat(d->xmat + 9 * b);
        EXPECT_LT((xpos - placement.translation()).norm(), 1e-9) << frame.name;
        EXPECT_LT((xmat - placement.rotation()).norm(), 1e-9) << frame.name;
      }
    }
  }
}

// The generic test hand's models (in the mujoco/<side>/hand.xml layout) actuate only the hand's
// active joints; its fixed, coupled and filtered joints are left to be set by position.
TEST(GenericHandFixtureModels, ActuateOnlyTheActiveJoints) {
  const fs::path dir = velmo_test::fixtures_dir() / "generic_hand" / "hands" / "generic_hand" /
                       "resources" / "mujoco";
  for (const std::string side : {"right", "left"}) {
    SCOPED_TRACE(side);
    char error[1024] = {0};
    const ModelPtr m(
        mj_loadXML((dir / side / "hand.xml").string().c_str(), nullptr, error, sizeof(error)));
    ASSERT_TRUE(m) << error;
    EXPECT_EQ(m->njnt, 8);
    std::vector<std::string> actuated;
    for (int a = 0; a < m->nu; ++a)
      actuated.push_back(mj_id2name(m.get(), mjOBJ_JOINT, m->actuator_trnid[2 * a]));
    EXPECT_EQ(actuated, (std::vector<std::string>{side + "_thumb_flexion", side + "_first_mcp",
                                                  side + "_first_pip", side + "_middle_mcp"}));
  }
}

}  // namespace
