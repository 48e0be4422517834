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

// Each target becomes its actuator's command, held in the control range;
// a joint without an actuator is placed at its target directly.
void write_commands(PhysicsSim& sim, const std::vector<PhysicsJointSlot>& slots,
                    const std::vector<double>& targets, std::size_t n) {
  const mjModel* m = sim.model;
  mjData* d = sim.data;
  for (std::size_t i = 0; i < n; ++i) {
    const PhysicsJointSlot& slot = slots[i];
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
      if (slot.joint_state >= 0) sim.actuated[slot.joint_state].current_command = v;
    } else if (slot.qpos_address >= 0) {
      d->qpos[slot.qpos_address] = targets[i];
    }
  }
}

// Holds the first position coordinate of every limited joint in its range,
// and brings the data up to date when anything moved (or was not a number).
void clamp_to_joint_limits(const mjModel* m, mjData* d) {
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

// While in contact (this step, or one of the two before it had contacts)
// every actuated joint keeps only part of the position change the step made,
// and its velocity is damped; outside contact the changes are only recorded.
void relax_joints_in_contact(PhysicsSim& sim) {
  mjData* d = sim.data;
  if (sim.contact_count > 0)
    sim.contact_hold = kContactHoldSteps;
  else if (sim.contact_hold > 0)
    --sim.contact_hold;
  const bool in_contact = sim.contact_count > 0 || sim.contact_hold > 0;
  for (PhysicsActuatedJoint& joint : sim.actuated) {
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
    ForwardCall forward{sim.model, d};
    mujoco_guarded(forward);
  }
}

// The simulated positions of the joints MuJoCo has; the others keep their targets.
void read_back(const mjData* d, const std::vector<PhysicsJointSlot>& slots, std::size_t n,
               std::vector<double>& result) {
  for (std::size_t i = 0; i < n; ++i)
    if (slots[i].qpos_address >= 0) result[i] = d->qpos[slots[i].qpos_address];
}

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
  const std::size_t n = std::min(targets.size(), names.size());

  write_commands(*this, bound_slots_, targets, n);
  if (reset_qvel)
    for (int k = 0; k < model->nv; ++k) data->qvel[k] = 0.0;
  try {
    StepCall call{model, data, steps_per_render, &step_count};
    mujoco_guarded(call);
    contact_count = data->ncon;
    if (clamp_to_limits) clamp_to_joint_limits(model, data);
    if (relax_in_contact) relax_joints_in_contact(*this);
  } catch (const MujocoError& e) {
    failure = e.mujoco_message();
    throw;
  }
  read_back(data, bound_slots_, n, result);
}

}  // namespace velmo
