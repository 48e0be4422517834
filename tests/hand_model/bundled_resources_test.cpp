// Sanity checks of the bundled dynamic OpenXR hand, read with Pinocchio and yaml-cpp directly:
// the URDF templates agree with the metadata, the palm sits where the landmark tables of the
// URDF and MuJoCo generators expect it, the named poses are inside the limits and mirror between
// the sides, and the configuration files parse. The library's own loaders are tested elsewhere.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <Eigen/Core>
#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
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
using velmo_test::bundled_hand_dir;
using velmo_test::bundled_physics_config;
using velmo_test::bundled_system_config;

const char* const kSides[] = {"right", "left"};
const char* const kFingers[] = {"thumb", "first", "middle", "ring", "little"};

YAML::Node metadata() {
  return YAML::LoadFile(
      (bundled_hand_dir() / "resources" / "pinocchio" / "metadata.yaml").string());
}

struct SideModel {
  pinocchio::Model model;
  YAML::Node meta;  // the side's block of metadata.yaml
};

SideModel load_side(const std::string& side) {
  SideModel s;
  pinocchio::urdf::buildModel(
      (bundled_hand_dir() / "resources" / "pinocchio" / (side + ".urdf")).string(), s.model);
  s.meta = metadata()[side];
  return s;
}

pinocchio::FrameIndex frame(const pinocchio::Model& model, const std::string& name) {
  for (std::size_t i = model.frames.size(); i-- > 0;)
    if (model.frames[i].name == name) return i;
  ADD_FAILURE() << "no frame " << name;
  return 0;
}

// Link placements for a joint table (joint name -> angle; absent joints at 0).
pinocchio::Data placements(const pinocchio::Model& model,
                           const std::map<std::string, double>& angles) {
  Eigen::VectorXd q = Eigen::VectorXd::Zero(model.nq);
  for (const auto& [name, value] : angles) {
    const auto id = model.getJointId(name);
    EXPECT_LT(id, static_cast<pinocchio::JointIndex>(model.njoints)) << name;
    if (id < static_cast<pinocchio::JointIndex>(model.njoints)) q[model.joints[id].idx_q()] = value;
  }
  pinocchio::Data data(model);
  pinocchio::forwardKinematics(model, data, q);
  pinocchio::updateFramePlacements(model, data);
  return data;
}

// The joint angles of a named pose of pose_library.yaml for one side.
std::map<std::string, double> library_pose(const YAML::Node& side_meta, const std::string& pose) {
  const YAML::Node library = YAML::LoadFile((bundled_hand_dir() / "pose_library.yaml").string());
  for (const auto& item : library["poses"]) {
    if (item["name"].as<std::string>() != pose) continue;
    std::map<std::string, double> angles;
    for (const char* finger : kFingers) {
      const auto names = side_meta["pose_joint_names"][finger].as<std::vector<std::string>>();
      const auto values = item["finger_angles_rad"][finger].as<std::vector<double>>();
      EXPECT_EQ(names.size(), values.size()) << pose << " " << finger;
      for (std::size_t i = 0; i < names.size() && i < values.size(); ++i)
        angles[names[i]] = values[i];
    }
    return angles;
  }
  ADD_FAILURE() << "no pose " << pose;
  return {};
}

TEST(BundledResources, TreeLayoutAndConfigurationsParse) {
  const fs::path root = velmo_test::resources_dir();
  // What makes resources/ a resource root, and where the searches look.
  EXPECT_TRUE(fs::is_directory(bundled_hand_dir() / "resources"));
  for (const char* side : kSides) {
    EXPECT_TRUE(fs::is_regular_file(bundled_hand_dir() / "resources" / "pinocchio" /
                                    (std::string(side) + ".urdf")));
    EXPECT_TRUE(fs::is_regular_file(bundled_hand_dir() / "resources" / "mujoco" /
                                    (std::string(side) + ".xml")));
  }
  EXPECT_TRUE(fs::is_regular_file(root / "hands" / "dynamic_openxr_hand" / "pose_library.yaml"));

  const YAML::Node system = YAML::LoadFile((bundled_system_config()).string());
  EXPECT_EQ(system["hand"]["type"].as<std::string>(), "dynamic_openxr_hand");
  EXPECT_EQ(system["retargeting"]["finger_order"].as<std::vector<std::string>>(),
            std::vector<std::string>(std::begin(kFingers), std::end(kFingers)));
  EXPECT_FALSE(system["hand"]["anthropometry"]["enabled"].as<bool>());
  EXPECT_FALSE(system["velmo_sdk"]["physics_enabled"].as<bool>());
  for (const char* side : kSides) {
    const YAML::Node m = system["tip_mapping"][side];
    ASSERT_TRUE(m.IsMap()) << side;
    const auto rows = m["rotation_matrix"].as<std::vector<std::vector<double>>>();
    EXPECT_EQ(rows, (std::vector<std::vector<double>>{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}})) << side;
    EXPECT_EQ(m["human_hand_scale"].as<double>(), 1.0);
  }

  const YAML::Node physics = YAML::LoadFile(bundled_physics_config().string());
  EXPECT_TRUE(fs::is_regular_file(bundled_hand_dir() / physics["extends"].as<std::string>()));
  EXPECT_TRUE(physics["velmo_sdk"]["physics_enabled"].as<bool>());
}

TEST(BundledResources, UrdfJointsAndLinksMatchMetadata) {
  for (const char* side_text : kSides) {
    SCOPED_TRACE(side_text);
    const std::string side = side_text;
    const SideModel s = load_side(side);
    const auto order = s.meta["joint_order"].as<std::vector<std::string>>();
    ASSERT_EQ(order.size(), 21u);

    // Every URDF joint is a metadata joint, with one coordinate and the metadata's limits.
    std::set<std::string> urdf_joints(s.model.names.begin() + 1, s.model.names.end());
    EXPECT_EQ(urdf_joints, std::set<std::string>(order.begin(), order.end()));
    for (const auto& name : order) {
      const auto id = s.model.getJointId(name);
      ASSERT_LT(id, static_cast<pinocchio::JointIndex>(s.model.njoints)) << name;
      const auto& joint = s.model.joints[id];
      ASSERT_EQ(joint.nq(), 1) << name;
      const auto limits = s.meta["joint_limits_rad"][name].as<std::vector<double>>();
      ASSERT_EQ(limits.size(), 2u) << name;
      EXPECT_EQ(s.model.lowerPositionLimit[joint.idx_q()], limits[0]) << name;
      EXPECT_EQ(s.model.upperPositionLimit[joint.idx_q()], limits[1]) << name;
    }
    for (const char* finger : kFingers)
      for (const auto& name : s.meta["pose_joint_names"][finger].as<std::vector<std::string>>())
        EXPECT_TRUE(urdf_joints.count(name)) << finger << " " << name;

    // The links of the OpenXR skeleton and of the wrist.
    std::vector<std::string> links = {side + "_wrist"};
    for (const char* bone : {"metacarpal", "proximal", "distal", "tip"})
      links.push_back(side + "_thumb_" + bone);
    for (const char* finger : {"index", "middle", "ring", "little"})
      for (const char* bone : {"metacarpal", "proximal", "intermediate", "distal", "tip"})
        links.push_back(side + "_" + finger + "_" + bone);
    for (const auto& link : links) EXPECT_TRUE(s.model.existFrame(link)) << link;
  }
}

// The palm landmark tables of the anthropometry generators: where each landmark (A) and its palm
// joint (B) lie in the palm frame of the template (the thumb's joint is its landmark). Editing a
// palm joint by (target - B) only lands the landmark on its target if the template agrees.
struct PalmRow {
  const char* joint_link;     // link at the palm joint (B)
  const char* landmark_link;  // link at the landmark (A)
  std::array<double, 3> a_right, b_right, a_left, b_left;
};
const PalmRow kPalm[] = {
    {"thumb_cmc_abduction_aux",
     "thumb_cmc_abduction_aux",
     {0.01791378856, 0.02917817421, 0.02529839985},
     {0.01791378856, 0.02917817421, 0.02529839985},
     {-0.0179138016, 0.02917803824, 0.02529831976},
     {-0.0179138016, 0.02917803824, 0.02529831976}},
    {"index_metacarpal",
     "index_mcp_abduction_aux",
     {-0.0110400066222, 0.0373887227753, 0.0856472995507},
     {0.00155722315, 0.02107323706, 0.0147868637},
     {0.0110399799606, 0.0373887937421, 0.0856473292338},
     {-0.001557245036, 0.02107322961, 0.01478697266}},
    {"middle_metacarpal",
     "middle_mcp_abduction_aux",
     {-0.0163691827829, 0.00946094353832, 0.0857296730851},
     {-0.002177313436, 0.00711954385, 0.01631873846},
     {0.0163690540737, 0.00946093536779, 0.0857297262748},
     {0.002177304821, 0.007119543385, 0.01631883532}},
    {"ring_metacarpal",
     "ring_mcp_abduction_aux",
     {-0.00970091940494, -0.0132089374615, 0.0813390002479},
     {-0.0005134355742, -0.006545122713, 0.01634769328},
     {0.00970092826314, -0.0132089553135, 0.0813390547869},
     {0.0005134225357, -0.006545126438, 0.01634766161}},
    {"little_cmc_opposition_aux",
     "little_mcp_abduction_aux",
     {0.00228678626667, -0.0376494808459, 0.0752327396856},
     {0.002478150884, -0.01898136921, 0.0152135836},
     {-0.00228680375259, -0.0376494576257, 0.0752327896856},
     {-0.002478157403, -0.0189813748, 0.01521364041}},
};

TEST(BundledResources, PalmMatchesLandmarkTables) {
  for (const char* side_text : kSides) {
    SCOPED_TRACE(side_text);
    const std::string side = side_text;
    const SideModel s = load_side(side);
    const pinocchio::Data data = placements(s.model, {});
    const pinocchio::SE3 palm = data.oMf[frame(s.model, side + "_palm")];
    EXPECT_TRUE(palm.translation().isZero(1e-15)) << "the palm frame starts at the wrist";
    for (const PalmRow& row : kPalm) {
      const auto& a = side == "right" ? row.a_right : row.a_left;
      const auto& b = side == "right" ? row.b_right : row.b_left;
      const auto in_palm = [&](const std::string& link) {
        return palm.actInv(data.oMf[frame(s.model, side + "_" + link)]).translation().eval();
      };
      EXPECT_LT((in_palm(row.joint_link) - Eigen::Vector3d(b[0], b[1], b[2])).norm(), 1e-12)
          << row.joint_link << ": " << in_palm(row.joint_link).transpose();
      EXPECT_LT((in_palm(row.landmark_link) - Eigen::Vector3d(a[0], a[1], a[2])).norm(), 1e-12)
          << row.landmark_link << ": " << in_palm(row.landmark_link).transpose();
    }
  }
}

TEST(BundledResources, LibraryPosesAreHumanAndMirrored) {
  const SideModel right = load_side("right");
  const SideModel left = load_side("left");
  const char* const tips[] = {"thumb_tip", "index_tip", "middle_tip", "ring_tip", "little_tip"};
  for (const char* pose : {"open", "close", "mcp90"}) {
    SCOPED_TRACE(pose);
    std::map<std::string, std::array<Eigen::Vector3d, 5>> tip_positions;
    for (const SideModel* s : {&right, &left}) {
      const std::string side = s == &right ? "right" : "left";
      const auto angles = library_pose(s->meta, pose);
      for (const auto& [name, value] : angles) {
        const auto limits = s->meta["joint_limits_rad"][name].as<std::vector<double>>();
        EXPECT_GE(value, limits[0]) << name;
        EXPECT_LE(value, limits[1]) << name;
      }
      const pinocchio::Data data = placements(s->model, angles);
      const pinocchio::SE3 wrist = data.oMf[frame(s->model, side + "_wrist")];
      for (int i = 0; i < 5; ++i)
        tip_positions[side][i] =
            wrist.actInv(data.oMf[frame(s->model, side + "_" + tips[i])]).translation();
    }
    for (int i = 0; i < 5; ++i) {
      // The left wrist frame's y axis points to the little finger, the right one's to the thumb.
      // (The two landmark tables differ by a fraction of a micrometre.)
      const Eigen::Vector3d mirrored =
          tip_positions["right"][i].cwiseProduct(Eigen::Vector3d(1, -1, 1));
      EXPECT_LT((tip_positions["left"][i] - mirrored).norm(), 1e-6)
          << tips[i] << ": " << tip_positions["left"][i].transpose();
    }
    if (std::string(pose) == "open") {
      const double middle = tip_positions["right"][2].norm();
      EXPECT_GT(middle, 0.17);
      EXPECT_LT(middle, 0.20);
    }
    if (std::string(pose) != "mcp90") {
      // Straight fingers: the tips lie side by side, tens of millimetres apart, with the thumb
      // on the thumb side of the index finger.
      for (int i = 1; i < 4; ++i) {
        const double gap = tip_positions["right"][i][1] - tip_positions["right"][i + 1][1];
        EXPECT_GT(gap, 0.015) << tips[i];
        EXPECT_LT(gap, 0.05) << tips[i];
      }
      EXPECT_GT(tip_positions["right"][0][1], tip_positions["right"][1][1] + 0.015);
    }
  }
}

// The generic test hand under tests/fixtures: its URDFs (in the pinocchio/<side>/hand.urdf
// layout) hold every joint that the metadata does not fix, with the metadata's limits, and its
// poses give each finger one angle per pose joint.
TEST(GenericHandFixture, UrdfsAndPosesMatchMetadata) {
  const fs::path hand = velmo_test::fixtures_dir() / "generic_hand" / "hands" / "generic_hand";
  const YAML::Node meta =
      YAML::LoadFile((hand / "resources" / "pinocchio" / "metadata.yaml").string());
  const YAML::Node library = YAML::LoadFile((hand / "pose_library.yaml").string());
  for (const char* side : kSides) {
    SCOPED_TRACE(side);
    const YAML::Node m = meta[side];
    pinocchio::Model model;
    pinocchio::urdf::buildModel((hand / "resources" / "pinocchio" / side / "hand.urdf").string(),
                                model);
    const auto fixed = m["fixed_joint_names"].as<std::vector<std::string>>();
    for (const auto& name : m["joint_order"].as<std::vector<std::string>>()) {
      const YAML::Node rad = m["joint_limits_rad"][name];
      const auto limits = (rad ? rad : m["joint_limits"][name]).as<std::vector<double>>();
      ASSERT_EQ(limits.size(), 2u) << name;
      if (std::find(fixed.begin(), fixed.end(), name) != fixed.end()) continue;
      const auto id = model.getJointId(name);
      ASSERT_LT(id, static_cast<pinocchio::JointIndex>(model.njoints)) << name;
      EXPECT_EQ(model.joints[id].nq(), 1) << name;
      EXPECT_EQ(model.lowerPositionLimit[model.joints[id].idx_q()], limits[0]) << name;
      EXPECT_EQ(model.upperPositionLimit[model.joints[id].idx_q()], limits[1]) << name;
    }
    for (const char* finger : {"thumb", "first", "middle"}) {
      const YAML::Node own = m["pose_joint_names"][finger];
      const auto names = (own ? own : meta["native_pose_joint_names"][side][finger])
                             .as<std::vector<std::string>>();
      for (const auto& pose : library["poses"])
        EXPECT_EQ(pose["finger_angles_rad"][finger].size(), names.size())
            << pose["name"].as<std::string>() << " " << finger;
    }
  }
}

}  // namespace
