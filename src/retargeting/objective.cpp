#include "retargeting/objective.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "common/text.h"
#include "common/vec_math.h"
#include "retargeting/residual_terms.h"

namespace velmo {

namespace {

// Appends rows to the flat residual and, when kJacobian, to the row-major
// Jacobian; the two stay in step block by block. Buffers keep their capacity.
template <bool kJacobian>
class RowWriter {
 public:
  RowWriter(std::vector<double>& residual, MatrixRecord* jacobian, std::size_t n)
      : r_(residual), J_(jacobian), n_(n) {
    r_.clear();
    if constexpr (kJacobian) {
      J_->rows = 0;
      J_->cols = n;
    }
  }

  // Sizes the Jacobian for the rows the plan will emit. Dense rows overwrite
  // every entry, so only the sparse ones are zeroed (grow_zeroed).
  void expect_rows(std::size_t rows) { J_->data.resize(rows * n_); }
  // Drops what was expected but not written.
  void finish() { J_->data.resize(used_); }

  std::size_t size() const { return r_.size(); }

  void push(double v) { r_.push_back(v); }
  void push3(const Vec3& v, double s) {
    r_.push_back(v.x * s);
    r_.push_back(v.y * s);
    r_.push_back(v.z * s);
  }

  // s * B below the rows so far; B must have the Jacobian's column count.
  void append(const MatrixRecord& B, double s) {
    if (B.cols != J_->cols)
      throw std::runtime_error("Objective Jacobian block has the wrong column count");
    const std::size_t count = B.rows * B.cols;
    double* out = grow(B.rows);
    for (std::size_t i = 0; i < count; ++i) out[i] = s * B.data[i];
  }

  // (A - B) * s below the rows so far.
  void append_difference(const MatrixRecord& A, const MatrixRecord& B, double s) {
    if (A.rows != B.rows || A.cols != B.cols)
      throw std::runtime_error("Objective Jacobian matrices have different shapes");
    if (A.cols != J_->cols)
      throw std::runtime_error("Objective Jacobian block has the wrong column count");
    const std::size_t count = A.rows * A.cols;
    double* out = grow(A.rows);
    for (std::size_t i = 0; i < count; ++i) out[i] = (A.data[i] - B.data[i]) * s;
  }

  // `rows` new rows, each entry to be written; returns the first of them.
  double* grow(std::size_t rows) {
    const std::size_t old = used_;
    used_ += rows * n_;
    if (used_ > J_->data.size()) J_->data.resize(used_);
    J_->rows += rows;
    return J_->data.data() + old;
  }
  // `rows` new zero rows.
  double* grow_zeroed(std::size_t rows) {
    double* out = grow(rows);
    std::fill(out, out + rows * n_, 0.0);
    return out;
  }

  // One row per joint with d_i in column i.
  void append_diagonal(const std::vector<double>& d) {
    if (d.size() != J_->cols) throw std::runtime_error("Objective diagonal has the wrong size");
    double* out = grow_zeroed(d.size());
    for (std::size_t i = 0; i < d.size(); ++i) out[i * n_ + i] = d[i];
  }

 private:
  std::vector<double>& r_;
  MatrixRecord* J_;
  std::size_t n_;
  std::size_t used_ = 0;  // Jacobian entries written
};

// The emitting routine of both evaluations: residual rows always, Jacobian
// rows beside them when kJacobian, so the two can never disagree.
template <bool kJacobian, class Kinematics>
void emit(const ObjectivePlan& plan, const Kinematics& kin, const std::string& thumb,
          const std::vector<double>& q, const std::vector<double>& q_prev,
          const std::vector<double>& reference, const ObjectiveWeights& weights,
          const std::vector<double>& joint_sigma, bool joint_rows,
          const std::vector<double>& velocity_sigma, bool velocity_rows, RowWriter<kJacobian>& w,
          ResidualBlockEnds* ends) {
  const std::size_t n = q.size();
  if constexpr (kJacobian) {
    std::size_t rows = 3 * (plan.shape.size() + plan.orientation.size()) +
                       (plan.pad_partner ? 3 : 0) + (joint_rows ? n : 0) + (velocity_rows ? n : 0) +
                       weights.coupling_terms.size() + weights.deep_flex_terms.size();
    for (const auto& row : plan.pinch)
      rows += row.relative ? 3 : 3 * (std::size_t{row.thumb_rows} + std::size_t{row.finger_rows});
    w.expect_rows(rows);
  }
  std::size_t block = 0;
  const auto end_block = [&] {
    if (ends) (*ends)[block] = w.size();
    ++block;
  };

  // 1. Shape.
  for (const auto& row : plan.shape) {
    w.push3(vec3_sub(kin.local_tip_positions.at(*row.finger), row.target), row.scale);
    if constexpr (kJacobian) w.append(kin.position_jacobians.at(*row.finger), row.scale);
  }
  end_block();

  // 2. Pinch. The thumb is read even when no finger pinches.
  {
    const Vec3& p_thumb = kin.local_tip_positions.at(thumb);
    const MatrixRecord* J_thumb = nullptr;
    if constexpr (kJacobian) J_thumb = &kin.position_jacobians.at(thumb);
    for (const auto& row : plan.pinch) {
      const Vec3& p_f = kin.local_tip_positions.at(*row.finger);
      const Vec3 d = vec3_sub(p_f, p_thumb);
      if (row.relative) {
        w.push3(vec3_sub(d, row.vector), row.scale);
        if constexpr (kJacobian)
          w.append_difference(kin.position_jacobians.at(*row.finger), *J_thumb, row.scale);
        continue;
      }
      if (row.thumb_rows) {
        w.push3(vec3_add(vec3_sub(p_thumb, p_f), row.vector), row.thumb_scale);
        if constexpr (kJacobian) w.append(*J_thumb, row.thumb_scale);
      }
      if (row.finger_rows) {
        w.push3(vec3_sub(d, row.vector), row.finger_scale);
        if constexpr (kJacobian) w.append(kin.position_jacobians.at(*row.finger), row.finger_scale);
      }
    }
  }
  end_block();

  // 3. Pinch pad alignment: the tips' z axes (away from the pads) cancel when
  // the pads face each other.
  if (plan.pad_partner) {
    const std::string& partner = *plan.pad_partner;
    const Vec3 z_p = mat3_column(kin.local_tip_rotations.at(partner), 2);
    const Vec3 z_t = mat3_column(kin.local_tip_rotations.at(thumb), 2);
    w.push3(vec3_add(z_p, z_t), plan.pad_scale);
    if constexpr (kJacobian) {
      const MatrixRecord& Jr_t = kin.rotation_jacobians.at(thumb);
      const MatrixRecord& Jr_p = kin.rotation_jacobians.at(partner);
      check_tip_jacobian(Jr_t, n);
      check_tip_jacobian(Jr_p, n);
      const Vec3 zeta_t = mat3_column(kin.world_tip_rotations.at(thumb), 2);
      const Vec3 zeta_p = mat3_column(kin.world_tip_rotations.at(partner), 2);
      const Mat3& Rw = kin.wrist_rotation;
      double* out = w.grow(3);
      for (std::size_t j = 0; j < n; ++j) {
        const Vec3 v = vec3_scale(
            vec3_add(tip_axis_rate(Jr_t, j, zeta_t, Rw), tip_axis_rate(Jr_p, j, zeta_p, Rw)),
            plan.pad_scale);
        out[j] = v.x;
        out[n + j] = v.y;
        out[2 * n + j] = v.z;
      }
    }
  }
  end_block();

  // 4. Orientation: tip axis k against the target's axis k.
  for (const auto& row : plan.orientation) {
    const Mat3& R = kin.local_tip_rotations.at(*row.finger);
    const int k = row.axis;
    w.push((R(0, k) - row.target_axis.x) * row.scale);
    w.push((R(1, k) - row.target_axis.y) * row.scale);
    w.push((R(2, k) - row.target_axis.z) * row.scale);
    if constexpr (kJacobian) {
      const MatrixRecord& Jr = kin.rotation_jacobians.at(*row.finger);
      check_tip_jacobian(Jr, n);
      const Vec3 alpha = mat3_column(kin.world_tip_rotations.at(*row.finger), k);
      double* out = w.grow(3);
      for (std::size_t j = 0; j < n; ++j) {
        const Vec3 v = vec3_scale(tip_axis_rate(Jr, j, alpha, kin.wrist_rotation), row.scale);
        out[j] = v.x;
        out[n + j] = v.y;
        out[2 * n + j] = v.z;
      }
    }
  }
  end_block();

  // 5. Joint regularisation toward the rest pose.
  if (joint_rows) {
    if (joint_sigma.size() != n) throw std::runtime_error("Objective diagonal has the wrong size");
    for (std::size_t i = 0; i < n; ++i) w.push((q[i] - reference[i]) * joint_sigma[i]);
    if constexpr (kJacobian) w.append_diagonal(joint_sigma);
  }
  end_block();

  // 6. Coupling.
  for (const CouplingTerm& term : weights.coupling_terms) {
    const double s = std::sqrt(term.weight);
    w.push(s * (q.at(term.index_a) - q.at(term.index_b) - term.offset));
    if constexpr (kJacobian) {
      double* out = w.grow_zeroed(1);
      out[term.index_a] += s;
      out[term.index_b] -= s;
    }
  }
  end_block();

  // 7. Deep flex; the gate was fixed from q_prev when planning.
  for (std::size_t t = 0; t < weights.deep_flex_terms.size(); ++t) {
    const DeepFlexTerm& term = weights.deep_flex_terms[t];
    const double gain = plan.deep_flex_gain.at(t);
    w.push(gain * (q.at(term.controlled_index) - term.target_rad));
    if constexpr (kJacobian) w.grow_zeroed(1)[term.controlled_index] = gain;
  }
  end_block();

  // 8. Velocity regularisation toward the previous joints.
  if (velocity_rows) {
    if (velocity_sigma.size() != n)
      throw std::runtime_error("Objective diagonal has the wrong size");
    for (std::size_t i = 0; i < n; ++i) w.push((q[i] - q_prev[i]) * velocity_sigma[i]);
    if constexpr (kJacobian) w.append_diagonal(velocity_sigma);
  }
  end_block();
}

std::vector<double> sigmas(const std::vector<double>& weights, bool& any_positive) {
  std::vector<double> out(weights.size());
  any_positive = false;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    out[i] = std::sqrt(non_negative(weights[i]));
    if (out[i] > 0.0) any_positive = true;
  }
  return out;
}

}  // namespace

std::vector<double> ResidualBlocks::flatten() const {
  const std::vector<double>* blocks[] = {
      &shape,     &pinch,   &pinch_pad_alignment, &orientation, &joint_regularization, &coupling,
      &deep_flex, &velocity};
  std::size_t total = 0;
  for (const auto* b : blocks) total += b->size();
  std::vector<double> out;
  out.reserve(total);
  for (const auto* b : blocks) out.insert(out.end(), b->begin(), b->end());
  return out;
}

Objective::Objective(ObjectiveWeights weights, std::vector<double> reference,
                     std::vector<std::string> fingers)
    : weights_(std::move(weights)), reference_(std::move(reference)), fingers_(std::move(fingers)) {
  if (weights_.pinch_mode != "relative" && weights_.pinch_mode != "anchored")
    throw std::runtime_error("Unsupported solver.weights.pinch_mode: " + weights_.pinch_mode);
  joint_sigma_ = sigmas(weights_.joint_regularization_weights, joint_rows_);
  velocity_sigma_ = sigmas(weights_.velocity_regularization_weights, velocity_rows_);
}

void Objective::check_sizes(const std::vector<double>& q, const std::vector<double>& q_prev) const {
  if (q.size() != q_prev.size() || q.size() != reference_.size())
    throw std::runtime_error("Objective joint vectors have different sizes");
}

void Objective::plan(const TargetSet& targets, const std::vector<double>& q_prev,
                     ObjectivePlan& out) const {
  const ObjectiveWeights& W = weights_;
  out.shape.clear();
  out.pinch.clear();
  out.pad_partner = nullptr;
  out.pad_scale = 0.0;
  out.orientation.clear();
  out.deep_flex_gain.clear();

  for (const std::string& f : fingers_) {
    const double w = non_negative(lookup_or(targets.shape_weights, f, 1.0) * W.shape);
    if (w > 0.0) out.shape.push_back({&f, std::sqrt(w), targets.local_positions.at(f)});
  }

  const bool relative = W.pinch_mode == "relative";
  const double ratio = std::clamp(W.pinch_thumb_anchor_ratio, 0.0, 1.0);
  for (const std::string& f : fingers_) {
    const auto v = targets.pinch_vectors.find(f);
    if (v == targets.pinch_vectors.end()) continue;
    const double g = lookup_or(targets.pinch_weights, f, 0.0);
    const double h = lookup_or(W.pinch_by_finger, f, W.pinch);
    if (g <= 0.0 || h <= 0.0) continue;
    const double m = std::sqrt(h) * std::sqrt(g);
    ObjectivePlan::PinchRows row;
    row.finger = &f;
    row.vector = v->second;
    row.relative = relative;
    if (relative) {
      row.scale = m;
    } else {
      // The thumb's share of the correction follows how far pinch
      // compensation lowered each side's shape weight.
      double a = ratio;
      if (!W.pinch_fixed_anchor_ratio) {
        const double r_t =
            non_negative(1.0 - non_negative(lookup_or(targets.shape_weights, thumb_, 1.0)));
        const double r_f =
            non_negative(1.0 - non_negative(lookup_or(targets.shape_weights, f, 1.0)));
        if (r_t + r_f > 1e-9) a = r_t / (r_t + r_f);
      }
      row.thumb_rows = a > 0.0;
      row.thumb_scale = std::sqrt(a) * m;
      row.finger_rows = 1.0 - a > 0.0;
      row.finger_scale = std::sqrt(1.0 - a) * m;
    }
    out.pinch.push_back(row);
  }

  {
    const std::string partner = diagnostic_text(targets.diagnostics, "pinch_strongest_partner");
    const double w =
        non_negative(lookup_or(targets.pinch_weights, partner, 0.0) * W.pinch_pad_alignment);
    const auto it = std::find(fingers_.begin(), fingers_.end(), partner);
    if (partner != "thumb" && it != fingers_.end() && w > 0.0) {
      out.pad_partner = &*it;
      out.pad_scale = std::sqrt(w);
    }
  }

  for (const std::string& f : fingers_) {
    const double c = non_negative(lookup_or(targets.orientation_weights, f, 1.0) * W.orientation *
                                  lookup_or(W.orientation_by_finger, f, 1.0));
    if (c <= 0.0) continue;
    for (const auto& [name, k] : kTipAxes) {
      const auto e = W.orientation_axis_weights.find(name);
      if (e == W.orientation_axis_weights.end() || e->second <= 0.0) continue;
      out.orientation.push_back({&f, k, std::sqrt(c) * std::sqrt(e->second),
                                 mat3_column(targets.local_rotations.at(f), k)});
    }
  }

  for (const DeepFlexTerm& term : W.deep_flex_terms) {
    const double u =
        (q_prev.at(term.driver_index) - term.start_rad) / (term.full_rad - term.start_rad);
    double gate;
    if (u <= 0.0)
      gate = 0.0;
    else if (u >= 1.0)
      gate = 1.0;
    else
      gate = (3.0 - 2.0 * u) * u * u;
    out.deep_flex_gain.push_back(std::sqrt(term.weight) * gate);
  }
}

void Objective::evaluate(const ObjectivePlan& plan, const FingertipPoses& kinematics,
                         const std::vector<double>& q, const std::vector<double>& q_prev,
                         std::vector<double>& residual, ResidualBlockEnds* block_ends) const {
  check_sizes(q, q_prev);
  RowWriter<false> writer(residual, nullptr, q.size());
  emit<false>(plan, kinematics, thumb_, q, q_prev, reference_, weights_, joint_sigma_, joint_rows_,
              velocity_sigma_, velocity_rows_, writer, block_ends);
}

void Objective::evaluate(const ObjectivePlan& plan, const HandKinematics& kinematics,
                         const std::vector<double>& q, const std::vector<double>& q_prev,
                         std::vector<double>& residual, MatrixRecord& jacobian,
                         ResidualBlockEnds* block_ends) const {
  check_sizes(q, q_prev);
  RowWriter<true> writer(residual, &jacobian, q.size());
  emit<true>(plan, kinematics, thumb_, q, q_prev, reference_, weights_, joint_sigma_, joint_rows_,
             velocity_sigma_, velocity_rows_, writer, block_ends);
  writer.finish();
  if (residual.size() != jacobian.rows)
    throw std::runtime_error("Objective residual and Jacobian row counts differ");
}

ResidualBlocks Objective::residuals(const FingertipPoses& kinematics, const TargetSet& targets,
                                    const std::vector<double>& q,
                                    const std::vector<double>& q_prev) const {
  check_sizes(q, q_prev);
  ObjectivePlan p;
  plan(targets, q_prev, p);
  std::vector<double> flat;
  ResidualBlockEnds ends{};
  evaluate(p, kinematics, q, q_prev, flat, &ends);
  ResidualBlocks out;
  std::vector<double>* blocks[] = {&out.shape,
                                   &out.pinch,
                                   &out.pinch_pad_alignment,
                                   &out.orientation,
                                   &out.joint_regularization,
                                   &out.coupling,
                                   &out.deep_flex,
                                   &out.velocity};
  std::size_t begin = 0;
  for (std::size_t b = 0; b < kResidualBlockCount; ++b) {
    blocks[b]->assign(flat.begin() + begin, flat.begin() + ends[b]);
    begin = ends[b];
  }
  return out;
}

ResidualJacobian Objective::residuals_and_jacobian(const HandKinematics& kinematics,
                                                   const TargetSet& targets,
                                                   const std::vector<double>& q,
                                                   const std::vector<double>& q_prev) const {
  check_sizes(q, q_prev);
  ObjectivePlan p;
  plan(targets, q_prev, p);
  ResidualJacobian out;
  evaluate(p, kinematics, q, q_prev, out.residual, out.jacobian);
  return out;
}

std::string trim_lower(const std::string& text) {
  const char* kSpace = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return {};
  const std::size_t last = text.find_last_not_of(kSpace);
  std::string out = text.substr(first, last - first + 1);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string resolve_coupling_joint_name(const std::string& name,
                                        const std::vector<std::string>& active_names) {
  std::vector<std::string> candidates{name, "right_" + name, "left_" + name, "r_" + name,
                                      "l_" + name};
  if (starts_with(name, "right_")) candidates.push_back("left_" + name.substr(6));
  if (starts_with(name, "left_")) candidates.push_back("right_" + name.substr(5));
  if (starts_with(name, "r_")) candidates.push_back("l_" + name.substr(2));
  if (starts_with(name, "l_")) candidates.push_back("r_" + name.substr(2));
  if (ends_with(name, 'R')) candidates.push_back(name.substr(0, name.size() - 1) + "L");
  if (ends_with(name, 'L')) candidates.push_back(name.substr(0, name.size() - 1) + "R");
  if (starts_with(name, "FR")) candidates.push_back("FL" + name.substr(2));
  if (starts_with(name, "FL")) candidates.push_back("FR" + name.substr(2));
  if (name == "Roll_41R") candidates.push_back("Link_41L");
  if (name == "Link_41L") candidates.push_back("Roll_41R");
  for (const std::string& candidate : candidates)
    if (std::find(active_names.begin(), active_names.end(), candidate) != active_names.end())
      return candidate;
  throw std::runtime_error(
      "solver.joint_coupling_regularization references unknown active joint: " + name);
}

}  // namespace velmo
