// Glove frames of a synthetic human hand for the engine tests: five
// fingertips on arcs that curl toward the palm, in the glove's hand frame (x
// toward the fingers, y across the palm toward the thumb on a right hand, z
// out of the back of the hand), each tip frame with x along the finger and z
// out of the nail. Its proportions are not the robot's, so the fit is loose
// (shape errors of a few centimetres), which the tests do not depend on.
#pragma once

#include <cmath>

#include "velmo_hand.h"

namespace velmo_test {

inline vh_pose pose_at(double x, double y, double z) {
  vh_pose pose{};
  pose.position[0] = x;
  pose.position[1] = y;
  pose.position[2] = z;
  pose.rotation[0] = pose.rotation[4] = pose.rotation[8] = 1.0;
  return pose;
}

// All five local fingertips given, finger i curled by curl[i] (0 open, 1 a
// loose fist); a left hand is the mirror image across the palm.
inline vh_glove_frame glove_frame(int32_t side, double timestamp, const double (&curl)[5]) {
  vh_glove_frame frame{};
  frame.struct_size = sizeof(frame);
  frame.abi_version = VH_ABI_VERSION_MAJOR;
  static const char kSource[] = "test_glove";
  frame.source = {kSource, sizeof(kSource) - 1};
  frame.timestamp = timestamp;
  frame.side = side;
  frame.local_tip_mask = 31;
  frame.root = pose_at(0.0, 0.0, 0.0);
  const double mirror = side == VH_SIDE_LEFT ? -1.0 : 1.0;
  // Base of each finger on the palm and its length (m).
  const double base_x[5] = {0.030, 0.095, 0.095, 0.090, 0.080};
  const double base_y[5] = {0.035, 0.025, 0.005, -0.015, -0.032};
  const double length[5] = {0.060, 0.075, 0.082, 0.078, 0.062};
  for (int i = 0; i < 5; ++i) {
    const double angle = curl[i] * (i == 0 ? 0.8 : 1.6);
    const double x = base_x[i] + length[i] * std::cos(angle);
    const double z = -length[i] * std::sin(angle);
    // The thumb also swings across the palm as it curls.
    const double y = i == 0 ? base_y[i] + 0.02 - 0.05 * curl[i] : base_y[i];
    frame.local_tips[i] = pose_at(x, mirror * y, z);
    // Tip axes turned about y as the finger curls: x along the finger, z out of the nail.
    const double c = std::cos(1.5 * angle), s = std::sin(1.5 * angle);
    double* r = frame.local_tips[i].rotation;
    r[0] = c;
    r[2] = s;
    r[6] = -s;
    r[8] = c;
  }
  return frame;
}

// Every finger curled alike.
inline vh_glove_frame glove_frame(int32_t side, double timestamp, double curl) {
  const double curls[5] = {curl, curl, curl, curl, curl};
  return glove_frame(side, timestamp, curls);
}

}  // namespace velmo_test
