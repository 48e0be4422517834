// The best fit of a glove stream, as a yardstick for the engine's accuracy.
//
// Each frame's fingertip targets are computed as the engine computes them
// and the hand's own IK objective (its weights and regularisation, with the
// previous frame's fit as the previous joints) is minimised inside the joint
// limits until no step improves it any more, from the previous frame's fit
// and from the rest pose; the lower cost wins. What the engine's fingertip error exceeds this
// fit by is what its iteration limit, tolerances and seeds cost; the fit's
// own error is what no setting of the solver can remove (targets out of the
// robot's reach, the pull of the regularisation). Shared by
// make_glove_recording and the benchmarks; not part of the library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"
#include "retargeting/hand_frame.h"

namespace velmo_tools {

struct ReferenceFit {
  std::vector<std::vector<double>> joints;  // per frame: the fit (active joints, rad)
  std::vector<double> frame_tip_error_m;    // per frame: mean fingertip distance to its target (m)
  double mean_tip_error_m = 0.0;            // mean over every frame and finger (m)
  double max_tip_error_m = 0.0;             // largest distance of one fingertip (m)
  std::int64_t iterations = 0;              // Newton iterations of every solve together
};

// The fit of `frames` (one side, in order) on the hand of `config`: the
// merged system configuration of that side with `hand.side` set, as an
// engine loads it. Its optimizer settings play no part: the minimum is
// found by Newton steps (reference_fit.cpp), not by the engine's solver.
ReferenceFit fit_to_convergence(const velmo::Config& config, const std::string& side,
                                const std::vector<velmo::HandFrame>& frames);

}  // namespace velmo_tools
