// Weighted least-squares cost of the IK solve: eight residual blocks that
// compare the fingertip poses of a joint vector with one target set and keep
// the joints near the rest pose and the previous solution. Cost = |r|^2 / 2.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "common/vec_math.h"
#include "hand_model/hand_model.h"
#include "retargeting/objective_weights.h"
#include "retargeting/target_set.h"

namespace velmo {

// Rows of one evaluation, block by block, each in the order the block emits.
struct ResidualBlocks {
  std::vector<double> shape;                 // fingertip positions, 3 rows per weighted finger
  std::vector<double> pinch;                 // thumb-to-finger vectors
  std::vector<double> pinch_pad_alignment;   // thumb pad against the strongest partner's pad
  std::vector<double> orientation;           // fingertip axes, 3 rows per weighted axis
  std::vector<double> joint_regularization;  // toward the rest pose, n rows or none
  std::vector<double> coupling;              // one row per coupling term
  std::vector<double> deep_flex;             // one row per deep-flex term
  std::vector<double> velocity;              // toward the previous joints, n rows or none

  // All rows concatenated in block order.
  std::vector<double> flatten() const;
};

// Residual with its Jacobian over the active joints.
struct ResidualJacobian {
  std::vector<double> residual;  // every row of the eight blocks, in block order
  MatrixRecord jacobian;         // residual rows x active joints, row-major
};

// What one target set and previous joint vector fix for every evaluation of
// a solve: the rows to emit, with their scales and target values, so that the
// solver's repeated evaluations look nothing up in the target set. Finger
// names point into the objective that made the plan.
struct ObjectivePlan {
  struct ShapeRows {
    const std::string* finger = nullptr;
    double scale = 0.0;  // sqrt of the block weight
    Vec3 target;         // local target position
  };
  struct PinchRows {
    const std::string* finger = nullptr;
    Vec3 vector;                // desired thumb-to-finger vector
    bool relative = true;       // one set of rows on the thumb-to-finger difference
    double scale = 0.0;         // relative: sqrt(h) * sqrt(g)
    bool thumb_rows = false;    // anchored: thumb drawn to the finger, finger held
    double thumb_scale = 0.0;   // sqrt(a) * m
    bool finger_rows = false;   // anchored: finger drawn to the thumb, thumb held
    double finger_scale = 0.0;  // sqrt(1 - a) * m
  };
  struct OrientationRows {
    const std::string* finger = nullptr;
    int axis = 0;        // tip axis compared: 0 x, 1 y, 2 z
    double scale = 0.0;  // sqrt(c) * sqrt(e)
    Vec3 target_axis;    // that column of the local target rotation
  };

  std::vector<ShapeRows> shape;
  std::vector<PinchRows> pinch;
  const std::string* pad_partner = nullptr;  // pad alignment rows against it; null: none
  double pad_scale = 0.0;                    // sqrt of the pad block weight
  std::vector<OrientationRows> orientation;
  std::vector<double> deep_flex_gain;  // sqrt(weight) * gate, one per deep-flex term
};

// Number of residual blocks, and the size of the flat residual after each.
inline constexpr std::size_t kResidualBlockCount = 8;
using ResidualBlockEnds = std::array<std::size_t, kResidualBlockCount>;

class Objective {
 public:
  // Fails with "Unsupported solver.weights.pinch_mode: <mode>" unless the mode
  // is "relative" or "anchored".
  Objective(ObjectiveWeights weights, std::vector<double> reference,
            std::vector<std::string> fingers);

  const ObjectiveWeights& weights() const { return weights_; }
  // Rest pose in active form.
  const std::vector<double>& reference() const { return reference_; }
  // Finger list of the side; order of the per-finger rows.
  const std::vector<std::string>& fingers() const { return fingers_; }

  // `kinematics` must be the evaluation of `q`.
  ResidualBlocks residuals(const FingertipPoses& kinematics, const TargetSet& targets,
                           const std::vector<double>& q, const std::vector<double>& q_prev) const;
  ResidualJacobian residuals_and_jacobian(const HandKinematics& kinematics,
                                          const TargetSet& targets, const std::vector<double>& q,
                                          const std::vector<double>& q_prev) const;

  // The forms above split for the solver, which plans once per solve and
  // evaluates into buffers it keeps: same rows, same order, same values.
  // `plan` needs q_prev of the reference's size.
  void plan(const TargetSet& targets, const std::vector<double>& q_prev, ObjectivePlan& out) const;
  // Fills `residual` and, when given, the block ends.
  void evaluate(const ObjectivePlan& plan, const FingertipPoses& kinematics,
                const std::vector<double>& q, const std::vector<double>& q_prev,
                std::vector<double>& residual, ResidualBlockEnds* block_ends) const;
  void evaluate(const ObjectivePlan& plan, const HandKinematics& kinematics,
                const std::vector<double>& q, const std::vector<double>& q_prev,
                std::vector<double>& residual, MatrixRecord& jacobian,
                ResidualBlockEnds* block_ends = nullptr) const;

 private:
  void check_sizes(const std::vector<double>& q, const std::vector<double>& q_prev) const;

  ObjectiveWeights weights_;
  std::vector<double> reference_;
  std::vector<std::string> fingers_;
  std::string thumb_ = "thumb";
  // Square roots of the regularisation weights (negative ones count as 0),
  // and whether any is positive (otherwise the block emits no rows).
  std::vector<double> joint_sigma_;
  bool joint_rows_ = false;
  std::vector<double> velocity_sigma_;
  bool velocity_rows_ = false;
};

// Leading and trailing white space removed, ASCII letters lower-cased.
std::string trim_lower(const std::string& text);

// The active joint name that a coupling or deep-flex entry means by `name`:
// the name itself, a side-prefixed form or a side-swapped form. Fails with
// "solver.joint_coupling_regularization references unknown active joint: <name>".
std::string resolve_coupling_joint_name(const std::string& name,
                                        const std::vector<std::string>& active_names);

}  // namespace velmo
