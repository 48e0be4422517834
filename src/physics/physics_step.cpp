// One engine step through the simulation: commands, MuJoCo steps, the
// hand-type corrections and the read-back of the simulated positions.
#include "physics/physics_step.h"

#include <algorithm>
#include <cmath>

#include "physics/mujoco_guard.h"
#include "physics/physics_sim.h"

namespace velmo {

namespace {

// Runs the MuJoCo steps of one engine step; plain data only, since an error
// longjmps out of this frame.
struct StepCall {
  const mjModel* m;
  mjData* d;
  int steps;
  std::uint64_t* step_count;
  void operator()() {
    for (int s = 0; s < steps; ++s) {
      mj_step(m, d);
      ++*step_count;
    }
  }
};

struct ForwardCall {
  const mjModel* m;
  mjData* d;
  void operator()() { mj_forward(m, d); }
};

}  // namespace

double relaxed_position_change(double w, double d, double c) {
  w = kContactKeptShare * w;
  const double a = std::fabs(d);
  const double bound = a + kContactChangeMargin;
  if (w > bound)
    w = bound;
  else if (w < -bound)
    w = -bound;
  const bool small_reversal =
      a <= kContactStillCommand && w * c < 0.0 && std::fabs(w) <= kContactSmallReversal;
  const bool against_command = a >= kContactMovingCommand && w * d < 0.0;
  if (small_reversal || against_command) w = 0.0;
  return w;
}

std::vector<PhysicsJointSlot> PhysicsSim::bind_joints(const std::vector<std::string>& names) const {
  std::vector<PhysicsJointSlot> slots(names.size());
  std::string key;
  for (std::size_t i = 0; i < names.size(); ++i) {
    key.assign(joint_name_prefix).append(names[i]);
    PhysicsJointSlot& slot = slots[i];
    if (const auto q = qpos_address.find(key); q != qpos_address.end())
      slot.qpos_address = q->second;
    if (const auto a = actuator_index.find(key); a != actuator_index.end()) {
      slot.actuator = a->second;
      for (std::size_t k = 0; k < actuated.size(); ++k)
        if (actuated[k].actuator == a->second) slot.joint_state = static_cast<int>(k);
    }
  }
  return slots;
}

std::vector<double> PhysicsSim::step(const std::vector<double>& targets,
                                     const std::vector<std::string>& names) {
  std::vector<double> result;
  step(targets, names, result);
  return result;
}

void PhysicsSim::step(const std::vector<double>& targets, const std::vector<std::string>& names,
                      std::vector<double>& result) {
  if (!failure.empty()) throw MujocoError(failure);
  result.assign(targets.begin(), targets.end());
  if (!model || !data) return;
  if (names != bound_names_) {
    bound_slots_ = bind_joints(names);
    bound_names_ = names;
  }
  const mjModel* m = model;
  mjData* d = data;
  const std::size_t n = std::min(targets.size(), names.size());

  // Commands, clamped to the control range; joints without an actuator are
  // placed directly.
  for (std::size_t i = 0; i < n; ++i) {
    const PhysicsJointSlot& slot = bound_slots_[i];
    if (slot.actuator >= 0) {
      const int a = slot.actuator;
      double v = targets[i];
      if (m->actuator_ctrllimited[a]) {
        const double lo = m->actuator_ctrlrange[2 * a];
        const double hi = m->actuator_ctrlrange[2 * a + 1];
        if (v > hi)
          v = hi;
        else if (v < lo)
          v = lo;
      }
      d->ctrl[a] = v;
      if (slot.joint_state >= 0) actuated[slot.joint_state].current_command = v;
    } else if (slot.qpos_address >= 0) {
      d->qpos[slot.qpos_address] = targets[i];
    }
  }

  if (reset_qvel)
    for (int k = 0; k < m->nv; ++k) d->qvel[k] = 0.0;

  try {
    StepCall call{m, d, steps_per_render, &step_count};
    mujoco_guarded(call);
    contact_count = d->ncon;

    if (clamp_to_limits) {
      bool changed = false;
      for (int j = 0; j < m->njnt; ++j) {
        if (!m->jnt_limited[j]) continue;
        mjtNum& q = d->qpos[m->jnt_qposadr[j]];
        const double lo = m->jnt_range[2 * j];
        const double hi = m->jnt_range[2 * j + 1];
        const double clamped = q > hi ? hi : (q < lo ? lo : q);
        if (clamped != q || std::isnan(clamped) || std::isnan(q)) changed = true;
        q = clamped;
      }
      if (changed) {
        ForwardCall forward{m, d};
        mujoco_guarded(forward);
      }
    }

    if (relax_in_contact) {
      if (contact_count > 0)
        contact_hold = kContactHoldSteps;
      else if (contact_hold > 0)
        --contact_hold;
      const bool in_contact = contact_count > 0 || contact_hold > 0;
      for (PhysicsActuatedJoint& joint : actuated) {
        if (joint.dof_address < 0) continue;
        double o = d->qpos[joint.qpos_address];
        const double t = joint.current_command;
        double w = o - joint.last_output;
        if (in_contact) {
          w = relaxed_position_change(w, t - joint.previous_command, joint.last_correction);
          o = joint.last_output + w;
          d->qpos[joint.qpos_address] = o;
          d->qvel[joint.dof_address] *= kContactKeptShare;
        }
        joint.last_output = o;
        joint.last_correction = w;
        joint.previous_command = t;
      }
      if (in_contact) {
        ForwardCall forward{m, d};
        mujoco_guarded(forward);
      }
    }
  } catch (const MujocoError& e) {
    failure = e.mujoco_message();
    throw;
  }

  for (std::size_t i = 0; i < n; ++i)
    if (bound_slots_[i].qpos_address >= 0) result[i] = d->qpos[bound_slots_[i].qpos_address];
}

}  // namespace velmo
