#include "engine/engine_step.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "engine/caller_structures.h"
#include "retargeting/finger_table.h"
#include "retargeting/targets.h"

namespace velmo {

namespace {

constexpr double kSolveTolerance = 1e-9;

vh_status fail_on_engine(Engine& engine, vh_status status, const char* message) {
  return record_error(status, message, kUnknownNativeException,
                      ErrorTargets{&engine.error, nullptr, false});
}

vh_status fail_on_side(SideRuntime& side, vh_status status, const char* message) {
  return record_error(status, message, kUnknownNativeException,
                      ErrorTargets{&side.error, nullptr, false});
}

bool all_finite(const std::vector<double>& joints) {
  return std::all_of(joints.begin(), joints.end(), [](double v) { return std::isfinite(v); });
}

// ---- 1. validate ----------------------------------------------------------

// Checks 2 to 6: sizes and versions, the side (selected from here on,
// whatever happens later), the fingertip poses in use, then the output
// header and the caller's joint buffer.
vh_status check_step_input(Engine& engine, const vh_glove_frame& frame, vh_joint_output& output,
                           SideRuntime*& selected) {
  if (frame.struct_size < sizeof(vh_glove_frame) || output.struct_size < sizeof(vh_joint_output)) {
    return fail_on_engine(engine, VH_STATUS_INVALID_ARGUMENT,
                          "input or output struct_size is invalid");
  }
  if (frame.abi_version != VH_ABI_VERSION_MAJOR || output.abi_version != VH_ABI_VERSION_MAJOR) {
    return fail_on_engine(engine, VH_STATUS_ABI_VERSION_MISMATCH,
                          "input or output ABI version does not match");
  }
  if (frame.side != VH_SIDE_LEFT && frame.side != VH_SIDE_RIGHT) {
    return fail_on_engine(engine, VH_STATUS_INVALID_ARGUMENT, "input hand side is invalid");
  }
  SideRuntime* runtime = side_runtime(engine, frame.side);
  if (!runtime) {
    return fail_on_engine(engine, VH_STATUS_INVALID_ARGUMENT, "requested hand side is not loaded");
  }
  engine.selected = runtime;
  selected = runtime;
  SideRuntime& side = *runtime;

  if ((frame.local_tip_mask & side.finger_mask) != side.finger_mask) {
    return fail_on_side(side, VH_STATUS_INVALID_ARGUMENT,
                        "all configured local fingertip poses are required");
  }
  if (!is_finite_pose(frame.root)) {
    return fail_on_side(side, VH_STATUS_INVALID_ARGUMENT, "root pose contains a non-finite value");
  }
  // Only the configured fingers are looked at, in the finger order.
  for (const std::size_t slot : side.finger_slots) {
    if (!is_finite_pose(frame.local_tips[slot])) {
      return fail_on_side(side, VH_STATUS_INVALID_ARGUMENT,
                          "local fingertip pose contains a non-finite value");
    }
    if ((frame.world_tip_mask & finger_bit(slot)) && !is_finite_pose(frame.world_tips[slot])) {
      return fail_on_side(side, VH_STATUS_INVALID_ARGUMENT,
                          "world fingertip pose contains a non-finite value");
    }
  }

  const std::uint64_t joint_count = side.hand_model->joint_order.size();
  output.timestamp = frame.timestamp;
  output.side = side.side;
  output.joint_count = joint_count;
  if (!output.joints || output.joint_capacity < joint_count) {
    return fail_on_side(side, VH_STATUS_OUTPUT_BUFFER_TOO_SMALL,
                        "joint output buffer is too small");
  }
  return VH_STATUS_OK;
}

// ---- 2. hand frame --------------------------------------------------------

// The configured fingers of the glove frame; world tips only where flagged.
void fill_hand_frame(SideRuntime& side, const vh_glove_frame& frame) {
  HandFrame& hand = side.work.frame;
  hand.source.assign(view_from_caller(frame.source));
  hand.timestamp = frame.timestamp;
  hand.root = pose_from_caller(frame.root);
  for (std::size_t k = 0; k < side.finger_order.size(); ++k) {
    const std::string& finger = side.finger_order[k];
    const std::size_t slot = side.finger_slots[k];
    hand.local_tips[finger] = pose_from_caller(frame.local_tips[slot]);
    if (frame.world_tip_mask & finger_bit(slot)) {
      hand.world_tips[finger] = pose_from_caller(frame.world_tips[slot]);
    } else {
      hand.world_tips.erase(finger);
    }
  }
}

// ---- 3. palm pose ---------------------------------------------------------

// The wrist pose of the current joints, which become the step's start q0.
Pose robot_palm_pose(SideRuntime& side) {
  StepWorkspace& work = side.work;
  work.q0 = side.hand_model->current_active;
  side.hand_model->evaluate_poses_into(work.q0, work.poses);
  Pose palm;
  palm.position = work.poses.wrist_position;
  palm.rotation = work.poses.wrist_rotation;
  return palm;
}

// ---- 4. targets -----------------------------------------------------------

// Stored as the side's last targets at once: they stay readable even when a
// later stage of the step fails.
const TargetSet& compute_frame_targets(SideRuntime& side, const Pose& palm) {
  side.last_target =
      compute_targets(side.work.frame, palm.position, side.tip_mapping, palm.rotation);
  return *side.last_target;
}

// ---- 5. solve with reseed -------------------------------------------------

EvaluatedSolve solve_from(SideRuntime& side, const TargetSet& targets,
                          const std::vector<double>& previous) {
  IkSolver& solver = *side.ik_solver;
  return evaluate_solve(solver, solver.solve(targets, previous), targets, previous,
                        solver.objective().fingers(), side.work.residuals);
}

// A poor fit is tried again from the last good fit and from the rest pose,
// each only when it is a different start than q0.
EvaluatedSolve solve_with_reseed(SideRuntime& side, const TargetSet& targets) {
  const std::vector<double>& q0 = side.work.q0;
  EvaluatedSolve best = solve_from(side, targets, q0);
  side.work.solves = 1;
  side.work.solver_iterations = best.iterations;
  if (!side.error_reseed.enabled || !(best.shape_error > side.error_reseed.shape_max_threshold_m)) {
    return best;
  }
  const std::vector<double>* seeds[2];
  std::size_t seed_count = 0;
  if (side.reseed_vector && !joint_vectors_close(*side.reseed_vector, q0)) {
    seeds[seed_count++] = &*side.reseed_vector;
  }
  const std::vector<double>& rest = side.hand_model->rest_active;
  if (!joint_vectors_close(rest, q0)) seeds[seed_count++] = &rest;
  for (std::size_t k = 0; k < seed_count; ++k) {
    EvaluatedSolve candidate = solve_from(side, targets, *seeds[k]);
    ++side.work.solves;
    side.work.solver_iterations += candidate.iterations;
    if (is_better_solve(candidate, best)) best = std::move(candidate);
  }
  return best;
}

// ---- 6. output stage ------------------------------------------------------

// A step whose joints are not finite puts back the hand model's joints and
// the smoother's memory before failing, so that the next frame starts from
// the last good state instead of from NaN.
[[noreturn]] void fail_non_finite(SideRuntime& side) {
  StepWorkspace& work = side.work;
  HandModel& model = *side.hand_model;
  std::swap(model.current_full, work.saved_current_full);
  model.current_active = work.q0;
  std::swap(side.joint_smoother.previous_output, work.saved_smoother_output);
  throw std::runtime_error("engine step produced a non-finite joint vector");
}

// Sets work.out and work.active (the output before physics) and
// work.shape_error.
void run_output_stage(SideRuntime& side, const EvaluatedSolve& best, const TargetSet& targets,
                      double timestamp) {
  StepWorkspace& work = side.work;
  HandModel& model = *side.hand_model;
  const std::vector<std::string>& fingers = side.ik_solver->objective().fingers();

  work.saved_current_full = model.current_full;
  work.saved_smoother_output = side.joint_smoother.previous_output;
  side.hand_model.set_current(best.joints);
  work.out = model.active_to_full(best.joints);
  side.joint_smoother.apply(work.out);

  const std::vector<double>* previous = side.previous_output ? &*side.previous_output : nullptr;
  if (previous && previous->size() != work.out.size()) {
    throw std::runtime_error("Joint output vector size changed");
  }
  if (side.velocity_limit.enabled && previous && side.last_timestamp) {
    apply_velocity_limit(side.velocity_limit, timestamp - *side.last_timestamp, *previous,
                         work.out);
  }
  const double joint_change = previous ? joint_change_norm(work.out, *previous) : 0.0;

  work.active = model.full_to_active(work.out);
  model.evaluate_poses_into(work.active, work.poses);
  work.shape_error = compute_shape_error(work.poses, targets, fingers);

  if (side.hold_when_stalled.enabled && previous && side.last_shape_error) {
    const double target_change =
        largest_target_change(targets.local_positions, side.previous_local_targets);
    const double shape_change = std::abs(work.shape_error - *side.last_shape_error);
    if (is_stalled(side.hold_when_stalled, target_change, shape_change, joint_change)) {
      work.out = *previous;
      work.active = model.full_to_active(work.out);
      model.evaluate_poses_into(work.active, work.poses);
      work.shape_error = compute_shape_error(work.poses, targets, fingers);
    }
  }
  if (!all_finite(work.out)) fail_non_finite(side);
}

// ---- 7. physics -----------------------------------------------------------

// The joints the caller receives, and their active form for the skeleton.
struct DeliveredJoints {
  const std::vector<double>& full;
  const std::vector<double>& active;
};

DeliveredJoints play_through_physics(SideRuntime& side) {
  StepWorkspace& work = side.work;
  if (!side.physics) return {work.out, work.active};
  HandModel& model = *side.hand_model;
  side.physics->step(work.out, model.joint_order, work.simulated);
  if (!all_finite(work.simulated)) fail_non_finite(side);
  work.simulated_active = model.full_to_active(work.simulated);
  return {work.simulated, work.simulated_active};
}

// ---- 8. bookkeeping -------------------------------------------------------

// The next step starts from the output stage's result, not from the
// simulated joints; the skeleton shows what the caller receives.
void record_step(SideRuntime& side, const TargetSet& targets, double timestamp,
                 const DeliveredJoints& delivered, vh_joint_output& output) {
  StepWorkspace& work = side.work;
  // Computed first: everything after it only assigns.
  std::vector<SkeletonNodePose> skeleton = side.hand_model->skeleton_poses(delivered.active);

  if (work.shape_error <= side.error_reseed.shape_max_threshold_m) side.reseed_vector = work.active;
  side.previous_output = work.out;
  side.last_timestamp = timestamp;
  side.last_shape_error = work.shape_error;
  side.previous_local_targets = targets.local_positions;
  side.hand_model.set_current(work.active);
  side.skeleton_poses = std::move(skeleton);
  side.skeleton_timestamp = timestamp;

  std::copy(delivered.full.begin(), delivered.full.end(), output.joints);
  side.error.clear();
  clear_last_error();
}

}  // namespace

double compute_shape_error(const FingertipPoses& poses, const TargetSet& targets,
                           const std::vector<std::string>& fingers) {
  double largest = 0.0;
  bool unknown = false;
  for (const std::string& finger : fingers) {
    const double d = vec3_norm(
        vec3_sub(poses.local_tip_positions.at(finger), targets.local_positions.at(finger)));
    if (std::isnan(d)) unknown = true;  // no fit can be judged on it
    if (d > largest) largest = d;
  }
  return unknown ? std::numeric_limits<double>::quiet_NaN() : largest;
}

bool joint_vectors_close(const std::vector<double>& a, const std::vector<double>& reference) {
  if (a.size() != reference.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(std::abs(a[i] - reference[i]) <= 1e-5 * std::abs(reference[i]) + 1e-8)) return false;
  }
  return true;
}

EvaluatedSolve evaluate_solve(const IkSolver& solver, SolveResult&& result,
                              const TargetSet& targets, const std::vector<double>& previous,
                              const std::vector<std::string>& fingers, ResidualScratch& scratch) {
  EvaluatedSolve solve;
  solve.joints = std::move(result.joints);
  solve.poses = std::move(result.kinematics);
  solve.iterations = result.iterations;
  solve.shape_error = compute_shape_error(solve.poses, targets, fingers);
  const Objective& objective = solver.objective();
  objective.plan(targets, previous, scratch.plan);
  objective.evaluate(scratch.plan, solve.poses, solve.joints, previous, scratch.residual, nullptr);
  double sum = 0.0;
  for (const double r : scratch.residual) sum += r * r;
  solve.residual_norm = std::sqrt(sum);
  return solve;
}

bool is_better_solve(const EvaluatedSolve& candidate, const EvaluatedSolve& best) {
  const double shape_gain = best.shape_error - candidate.shape_error;
  if (shape_gain > kSolveTolerance) return true;
  return -shape_gain <= kSolveTolerance &&
         best.residual_norm - candidate.residual_norm > kSolveTolerance;
}

vh_status engine_step(Engine& engine, const vh_glove_frame& frame, vh_joint_output& output,
                      SideRuntime*& selected) {
  if (const vh_status status = check_step_input(engine, frame, output, selected);
      status != VH_STATUS_OK) {
    return status;
  }
  SideRuntime& side = *selected;
  fill_hand_frame(side, frame);
  const Pose palm = robot_palm_pose(side);
  const TargetSet& targets = compute_frame_targets(side, palm);
  const EvaluatedSolve best = solve_with_reseed(side, targets);
  run_output_stage(side, best, targets, frame.timestamp);
  const DeliveredJoints delivered = play_through_physics(side);
  record_step(side, targets, frame.timestamp, delivered, output);
  return VH_STATUS_OK;
}

}  // namespace velmo

extern "C" VH_API vh_status vh_engine_step(vh_engine engine, const vh_glove_frame* frame,
                                           vh_joint_output* output) {
  using namespace velmo;
  SideRuntime* side = nullptr;
  return guard_export(
      kUnknownNativeException,
      [&] {
        return ErrorTargets{side ? &side->error : nullptr, engine ? &engine->error : nullptr};
      },
      [&]() -> vh_status {
        if (!engine || !frame || !output) {
          return set_last_error(VH_STATUS_INVALID_ARGUMENT,
                                "engine, input, and output are required");
        }
        return engine_step(*engine, *frame, *output, side);
      });
}
