#include "hand_model/skeleton.h"

#include <Eigen/Geometry>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>

#include "hand_model/hand_model.h"

namespace velmo {

std::vector<SkeletonNodePose> HandModel::skeleton_poses(const std::vector<double>& active) {
  std::vector<SkeletonNodePose> out;
  skeleton_poses_into(active, out);
  return out;
}

void HandModel::skeleton_poses_into(const std::vector<double>& active,
                                    std::vector<SkeletonNodePose>& out) {
  if (openxr_frame_ids.empty()) {
    out.clear();
    return;
  }
  run_kinematics(active, false);
  const pinocchio::SE3& w = pinocchio::updateFramePlacement(*model, *data, wrist_frame_id);
  const Eigen::Matrix3d wt = w.rotation().transpose();
  out.resize(openxr_frame_ids.size());
  for (std::size_t k = 0; k < openxr_frame_ids.size(); ++k) {
    SkeletonNodePose& node = out[k];
    if (node.name != openxr_joint_names[k]) node.name = openxr_joint_names[k];
    if (openxr_frame_ids[k] == wrist_frame_id) {
      // The wrist relative to itself: exactly the identity.
      node.position = Vec3{};
      node.orientation = {0.0, 0.0, 0.0, 1.0};
      continue;
    }
    const pinocchio::SE3& t = pinocchio::updateFramePlacement(*model, *data, openxr_frame_ids[k]);
    const Eigen::Matrix3d r = wt * t.rotation();
    const Eigen::Vector3d p = wt * (t.translation() - w.translation());
    const Eigen::Quaterniond q(r);
    node.position = {p.x(), p.y(), p.z()};
    node.orientation = {q.x(), q.y(), q.z(), q.w()};
  }
}

}  // namespace velmo
