#include "make_hand_resources_files.h"

#include <charconv>
#include <cmath>
#include <map>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "hand_model/hand_frames.h"

namespace velmo::hand_resources {

namespace {

const HandSide& side_of(const HandTree& hand, const std::string& side) {
  return side == "right" ? hand.right : hand.left;
}

// A name as a YAML scalar, quoted only where YAML needs it.
std::string scalar(const std::string& text) {
  YAML::Emitter e;
  e << text;
  return e.c_str();
}

std::string flow_names(const std::vector<std::string>& names) {
  YAML::Emitter e;
  e << YAML::Flow << YAML::BeginSeq;
  for (const std::string& n : names) e << n;
  e << YAML::EndSeq;
  return e.c_str();
}

std::string flow_numbers(const std::vector<double>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + number_text(values[i]);
  return out + "]";
}

// Text for a comment line: control characters (a line break would end
// the comment) become "?".
std::string comment_text(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
}

std::string source_line(const HandSide& s, const HandSide& other) {
  if (s.copied)
    return "# " + s.side + " side: a copy of the " + other.side + " side (resources/pinocchio/" +
           s.side + ".urdf), names mirrored; a " + s.side +
           " glove drives the one robot hand as its mirror image.\n";
  return "# " + s.side + " side: " + comment_text(s.urdf.string()) + "\n";
}

// `key: value` for both sides: the plain key written with the right side's
// value (the library turns right_/r_ names into left_/l_ on the left side),
// and a left-side key where the left side's value is not that mirror.
void link_keys(std::ostringstream& out, const std::string& indent, const std::string& key,
               const std::string& right, const std::string& left,
               const std::string& left_as_library_sees_it) {
  out << indent << key << ": " << scalar(right) << "\n";
  if (left != left_as_library_sees_it)
    out << indent << key << "_left_hand: " << scalar(left) << "\n";
}

void axis_keys(std::ostringstream& out, const std::string& indent, const std::string& key,
               const std::string& right, const std::string& left) {
  if (right == left) {
    out << indent << key << ": \"" << right << "\"\n";
  } else {
    out << indent << key << "_right: \"" << right << "\"\n";
    out << indent << key << "_left: \"" << left << "\"\n";
  }
}

}  // namespace

std::string number_text(double value) {
  if (value == 0.0) value = 0.0;  // no "-0"
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, res.ptr);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

std::string system_config_text(const HandTree& hand) {
  std::ostringstream out;
  out << "# Hand system configuration of " << hand.name
      << ", written by make_hand_resources as a starting point:\n"
      << "# check what its report listed (README, \"Bring your own robot hand\").\n"
      << source_line(hand.right, hand.left) << source_line(hand.left, hand.right)
      << "#\n"
         "# Glove convention. The glove's local fingertip poses are taken in metres, in a hand "
         "frame\n"
         "# whose origin is the wrist link's origin, with x toward the fingertips, z out of the "
         "back of\n"
         "# the hand and y = z cross x (toward the thumb on the right hand, toward the little "
         "finger on\n"
         "# the left). Each fingertip rotation has the fingertip frame's axes as its columns: x "
         "along\n"
         "# the finger toward its tip, z out of the nail. tip_mapping.<side>.rotation_matrix "
         "carries\n"
         "# that hand frame into the wrist link's axes (its columns are the glove's x, y and z "
         "there);\n"
         "# the fingertip axes below give each fingertip link that same fingertip frame.\n\n";

  const HandSide& r = hand.right;
  const HandSide& l = hand.left;
  out << "hand:\n"
      << "  type: " << scalar(hand.name) << "\n"
      << "  default_side: " << (r.copied ? "left" : "right") << "\n"
      << "  rest_pose: open\n";
  link_keys(out, "  ", "wrist_link", r.wrist_link, l.wrist_link,
            mirror_side_name(r.wrist_link, "left"));
  out << "  fingers:\n";
  for (const std::string& f : hand.fingers) {
    out << "    " << f << ":\n";
    link_keys(out, "      ", "fingertip_link", r.tip_links.at(f), l.tip_links.at(f),
              mirror_side_name(r.tip_links.at(f), "left"));
    axis_keys(out, "      ", "fingertip_direction_axis", r.axes.at(f).direction,
              l.axes.at(f).direction);
    axis_keys(out, "      ", "fingertip_pad_axis", r.axes.at(f).pad, l.axes.at(f).pad);
  }
  out << "\nretargeting:\n  finger_order: " << flow_names(hand.fingers) << "\n\ntip_mapping:\n";
  for (const char* side : {"right", "left"}) {
    const HandSide& s = side_of(hand, side);
    out << "  " << side << ":\n"
        << "    # " << s.rotation_note << "\n"
        << "    rotation_matrix:\n";
    for (int row = 0; row < 3; ++row) {
      std::vector<double> values;
      for (int col = 0; col < 3; ++col)
        values.push_back(std::round(s.rotation(row, col) * 1e9) / 1e9);
      out << "      - " << flow_numbers(values) << "\n";
    }
    out << "    # The glove's lengths as they are; a calibration fits the wearer's scale and palm "
           "offset.\n"
        << "    human_hand_scale: 1.0\n"
        << "    palm_offset_local: [0.0, 0.0, 0.0]\n"
        << "    # Draws a finger's target toward the thumb's as the two tips close in to 3 cm.\n"
        << "    pinch_model:\n"
        << "      enabled: true\n";
  }
  out << R"(
# The bundled dynamic_openxr_hand's solver settings (its system configuration says why): at most
# 3 damped Gauss-Newton iterations per frame from a damping floor of 1.2e-3, corrections of
# 0.01 mm still accepted, weak pulls toward the rest pose and the previous frame's joints, and a
# fresh solve when a fingertip ends more than 2 cm from its target. The weights are the
# library's defaults: fingertip positions 5, fingertip orientations 0.005 along the finger's
# axis only, pinches 10.
solver:
  optimizer:
    gn_max_iters: 3
    ftol: 1.0e-10
    xtol: 1.0e-9
    gtol: 1.0e-9
    gn_damping: 1.2e-3
    gn_damping_growth: 10.0
    gn_step_scales: [1.0]
  weights:
    shape: 5.0
    orientation: 0.005
    orientation_axis_weights: {x: 1.0, y: 0.0, z: 0.0}
    pinch: 10.0
  joint_regularization:
    default_weight: 1.0e-6
  velocity_regularization:
    default_weight: 1.0e-5
  error_reseed:
    enabled: true
    shape_max_threshold_m: 0.02

# Off so that the output follows the glove without lag; enable it for a noisy glove.
joint_smoother:
  enabled: false

# No MuJoCo model was written for this hand.
velmo_sdk:
  physics_enabled: false
)";
  return out.str();
}

std::string metadata_text(const HandTree& hand) {
  std::ostringstream out;
  out << "# Joints of " << hand.name
      << " per side, written by make_hand_resources from the URDFs: every revolute\n"
         "# and prismatic joint below the wrist link in the URDF's order (the order of every "
         "joint\n"
         "# vector the library hands out), the URDF's limits (radians; metres for a prismatic "
         "joint),\n"
         "# each finger's pose joints (the moving joints between the wrist and its fingertip "
         "link,\n"
         "# less the mimic joints) and the URDF's mimic joints as couplings (child = offset +\n"
         "# multiplier * driver).\n";
  for (const char* side : {"right", "left"}) {
    const HandSide& s = side_of(hand, side);
    out << side << ":\n  joint_order:\n";
    for (const JointInfo& j : s.joints) out << "    - " << scalar(j.name) << "\n";
    out << "  joint_limits_rad:\n";
    for (const JointInfo& j : s.joints)
      out << "    " << scalar(j.name) << ": " << flow_numbers({j.lower, j.upper}) << "\n";
    out << "  pose_joint_names:\n";
    for (const std::string& f : hand.fingers)
      out << "    " << f << ": " << flow_names(s.pose_joints.at(f)) << "\n";
    if (!s.couplings.empty()) {
      out << "  passive_joint_couplings:\n";
      for (const Coupling& c : s.couplings)
        out << "    - driver: " << scalar(c.driver) << "\n"
            << "      child: " << scalar(c.child) << "\n"
            << "      multiplier: " << number_text(c.multiplier) << "\n"
            << "      offset: " << number_text(c.offset) << "\n";
    }
    if (!s.active_filter.empty()) {
      out << "  # The joints that move a fingertip; the others keep their rest angles.\n"
          << "  active_joint_order: " << flow_names(s.active_filter) << "\n";
    }
  }
  return out.str();
}

std::string pose_library_text(const HandTree& hand) {
  // Per finger, the rest angles of its pose joints on each side.
  auto rest_lists = [&](const HandSide& s) {
    std::map<std::string, std::vector<double>> lists;
    for (const std::string& f : hand.fingers)
      for (const std::string& joint : s.pose_joints.at(f))
        for (std::size_t j = 0; j < s.joints.size(); ++j)
          if (s.joints[j].name == joint) lists[f].push_back(s.rest[j]);
    return lists;
  };
  const auto right = rest_lists(hand.right);
  const bool shared = right == rest_lists(hand.left);

  std::ostringstream out;
  out << "# Named poses of " << hand.name
      << ", written by make_hand_resources. Angles in radians (metres for a\n"
         "# prismatic joint), per finger in the order of its pose joints in\n"
         "# resources/pinocchio/metadata.yaml:\n";
  for (const std::string& f : hand.fingers)
    out << "#   " << f << ": " << flow_names(hand.right.pose_joints.at(f)) << "\n";
  out << "poses:\n"
         "  # Rest pose: the URDF's zero pose with every joint held in its limits.\n"
         "  - name: open\n";
  if (shared) {
    out << "    finger_angles_rad:\n";
    for (const std::string& f : hand.fingers)
      out << "      " << f << ": " << flow_numbers(right.at(f)) << "\n";
  } else {
    // The two sides differ: each joint under its own name.
    out << "    joint_angles_rad:\n";
    for (const HandSide* s : {&hand.right, &hand.left})
      for (std::size_t j = 0; j < s->joints.size(); ++j)
        out << "      " << scalar(s->joints[j].name) << ": " << number_text(s->rest[j]) << "\n";
  }
  out << R"(
# Not written: the calibration's reference poses. A calibrator needs "close" (the fingers straight
# and held together, the thumb laid along the first finger) and "mcp90" (the fingers other than
# the thumb bent 90 degrees at their base joints, the rest straight), written like "open" in this
# robot's own angles. With those two and no calibration section the calibrator uses its default
# stages (close, open, mcp90 and a pinch of the thumb with each finger); a calibration section
# like the bundled hand's (resources/hands/dynamic_openxr_hand/pose_library.yaml) sets its own.
)";
  return out.str();
}

}  // namespace velmo::hand_resources
