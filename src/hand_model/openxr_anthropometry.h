// The wearer's anthropometry of the dynamic OpenXR hand as the configuration
// gives it (`hand.anthropometry`, lengths in metres), and the fixed tables of
// the template hand that both model generators (URDF and MuJoCo) fit to it:
// the finger names, the bones, and the palm landmarks with the palm frame
// they are measured in. Nothing here knows a model file format.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/vec_math.h"
#include "config/config.h"

namespace velmo {

// The hand type whose models are generated from the anthropometry.
inline constexpr char kDynamicOpenXrHandType[] = "dynamic_openxr_hand";
// The only palm coordinate frame the palm layout may be given in.
inline constexpr char kPalmCoordinateFrame[] = "wrist_x_toward_index_y_toward_middle";

// A finger under its configuration name and its OpenXR name.
struct OpenXrFinger {
  const char* config_name;  // "thumb", "first", "middle", "ring", "little"
  const char* openxr_name;  // "thumb", "index", "middle", "ring", "little"
};

// The five fingers, thumb first.
const std::array<OpenXrFinger, 5>& openxr_finger_table();

// The bones of a finger, from the palm outward: "metacarpal", "proximal",
// "intermediate", "distal". The thumb has no intermediate bone.
const std::array<const char*, 4>& anthropometry_bone_names();

// False for the thumb's intermediate bone, which is never configured.
bool finger_has_bone(std::string_view finger, std::string_view bone);

// True when `hand.type` (required) is "dynamic_openxr_hand" and
// `hand.anthropometry.enabled` is present and true.
bool dynamic_anthropometry_enabled(const Config& config);

// "hand.anthropometry.fingers.<finger>.<bone>" (configuration finger name).
std::string bone_length_key(std::string_view finger, std::string_view bone);

// What a configured anthropometry value is, for the message that refuses it.
enum class AnthropometryValue {
  kBoneLength,    // "Invalid dynamic OpenXR bone length: " + key
  kPalmLandmark,  // "Invalid dynamic OpenXR palm landmark: " + key
};

// The check both generators make before they write anything: a configured
// bone length or palm landmark, or a position computed from one, that is not
// a finite number (NaN, an infinity, an overflow) fails with the message of
// its kind naming the key it comes from. Nothing is checked beyond that.
void check_finite_anthropometry(AnthropometryValue kind, const std::string& key,
                                const double* values, std::size_t count);
void check_finite_anthropometry(AnthropometryValue kind, const std::string& key, const Vec3& value);

// The configured length (m) of a bone, or nothing when its key is absent.
// A value that is not a number raises the YAML library's conversion error;
// one that is not finite fails the check above.
std::optional<double> configured_bone_length(const Config& config, std::string_view finger,
                                             std::string_view bone);

// True when `hand.anthropometry.palm_layout.enabled` is present and true.
bool palm_layout_enabled(const Config& config);

// "hand.anthropometry.palm_layout.coordinate_frame".
std::string palm_coordinate_frame_key();

// One palm landmark of the template hand.
struct PalmLandmarkTemplate {
  const char* landmark_key;  // leaf key under hand.anthropometry.palm_layout.landmarks_m
  const char* finger;        // configuration finger whose metacarpal ends at the landmark
  Vec3 landmark;             // where the landmark lies in the template (m)
  Vec3 base;                 // where that metacarpal starts (m); the landmark itself for the thumb
};

// The five landmarks (thumb_cmc, first_mcp, middle_mcp, ring_mcp,
// little_mcp) of the right template for side "right", of the left template
// for any other side.
const std::array<PalmLandmarkTemplate, 5>& palm_landmark_table(const std::string& side);

// "hand.anthropometry.palm_layout.landmarks_m.<landmark_key>": a list of two
// numbers, the landmark's coordinates along the palm axes x and y (m).
std::string palm_landmark_key(const PalmLandmarkTemplate& entry);

// The numbers of that list as configured (a missing key raises "Config key
// was not found: " and the key; a value that is not a list of numbers the
// YAML library's conversion error); any that is not finite fails the check
// above. The caller checks their count, with its own message.
std::vector<double> configured_palm_landmark(const Config& config,
                                             const PalmLandmarkTemplate& entry);

// The palm frame of a template: y toward the middle_mcp landmark, x across
// the palm from little_mcp toward first_mcp made orthogonal to y, z = x × y.
// Unit vectors in the template's frame.
struct PalmAxes {
  Vec3 x;  // toward the index finger
  Vec3 y;  // toward the middle finger
  Vec3 z;  // palm normal
};
PalmAxes template_palm_axes(const std::array<PalmLandmarkTemplate, 5>& table);

// Where the landmark must go: the configured in-palm coordinates at the
// template landmark's height above the palm plane,
// along_x * x + along_y * y + (landmark · z) z.
Vec3 palm_landmark_target(const PalmAxes& axes, const PalmLandmarkTemplate& entry, double along_x,
                          double along_y);

// Where the landmark lies once the bone lengths are applied: the template
// landmark for the thumb and for a finger without a configured metacarpal
// length M, else base + (landmark - base) * M / |landmark - base|.
Vec3 palm_landmark_start(const Config& config, const PalmLandmarkTemplate& entry);

}  // namespace velmo
