// Constants and the per-joint rule of the contact relaxation applied by
// `PhysicsSim::step` for the hand type "kalo3". The step itself is a member
// of `PhysicsSim` (physics_sim.h).
#pragma once

namespace velmo {

// After a step with contacts, that step and the next two count as in contact.
inline constexpr int kContactHoldSteps = 3;
// Share of the simulated position change that remains while in contact, and
// the factor on the joint velocity.
inline constexpr double kContactKeptShare = 0.35;
// Margin added to the command change to bound the kept position change.
inline constexpr double kContactChangeMargin = 0.01;
// Largest command change at which a small reversal of the correction is suppressed.
inline constexpr double kContactStillCommand = 0.002;
// Largest magnitude of a correction that counts as a small reversal.
inline constexpr double kContactSmallReversal = 0.005;
// Smallest command change at which a correction against the command is suppressed.
inline constexpr double kContactMovingCommand = 0.0005;

// The position change kept while in contact, from the simulated change `w`
// since the last output, the command change `d` since the step before and the
// last correction `c` (all in joint coordinates): `w` scaled by 0.35, bounded
// by |d| + 0.01, and 0 when it is a small reversal of `c` while the command
// stands nearly still or when it runs against a moving command.
double relaxed_position_change(double w, double d, double c);

}  // namespace velmo
