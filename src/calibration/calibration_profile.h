// The calibration plan of a hand: its stages and the two modes that list
// them, read from the `calibration` section of the hand's pose library, or a
// fixed compatibility plan when the library has none.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace velmo {

// One calibration stage: a gesture the wearer holds while the host collects
// frames.
struct CalibrationStage {
  std::string id;                             // stage id, unique within the profile
  std::string role;                           // role; "tip_offset" requires partner_finger
  std::string gesture_kind;                   // kind of gesture
  std::string prompt;                         // instruction for the wearer (UTF-8)
  std::optional<std::string> reference_pose;  // pose of the library's `poses`; none: no robot
                                              // reference
  std::vector<std::string> fingers;           // fingers the stage measures
  std::optional<std::string> partner_finger;  // finger the thumb touches in a pinch stage
  std::uint64_t sample_count = 30;            // frames asked of the host
  double weight = 1.0;                        // weight of the stage in the fits
};

// Every stage and the stage ids of the modes `basic` and `enhanced`. After a
// successful load: ids are unique and non-empty, every mode id names a
// stage, every basic id is also an enhanced id, and the fingers of stages
// read from a file are supported fingers.
struct CalibrationProfile {
  std::vector<CalibrationStage> stages;         // in file order
  std::vector<std::string> basic_stage_ids;     // mode `basic`, in file order
  std::vector<std::string> enhanced_stage_ids;  // mode `enhanced`, in file order

  // The first stage whose id equals `id` exactly. Throws std::out_of_range
  // "unknown calibration stage: " + id.
  const CalibrationStage& find_stage(const std::string& id) const;

  // True when a stage's id equals `id` exactly.
  bool has_stage(std::string_view id) const noexcept;

  // True when mode `basic` lists `id`.
  bool in_basic_mode(const std::string& id) const;
};

// The `pose_library.yaml` of a configuration: `<__config_dir__>/pose_library.yaml`
// when that is a file, else the first
// `<P>/velmo_hand/resources/hands/<hand.type>/pose_library.yaml` that is a
// file, for P from `__config_dir__` up to its root. Throws std::out_of_range
// for a missing `__config_dir__` or `hand.type`, std::runtime_error
// "Pose library was not found: " + the first candidate, and
// std::filesystem::filesystem_error when a file status cannot be queried.
std::filesystem::path locate_pose_library(const Config& config);

// Locates, parses and validates the profile of the configuration's pose
// library; `supported_fingers` is the calibrator's finger order. A library
// without a `calibration` key gives the compatibility profile: stages
// "close" (reference "five_close" when the library has that pose, else
// "close"), "open", "mcp90" (fingers without the thumb) and one
// "pinch_<finger>" per non-thumb finger; mode basic lists the first three,
// enhanced all of them. Throws std::runtime_error with the offending rule,
// std::out_of_range "unknown calibration stage: " + id for a mode id without
// a stage, the errors of `load_yaml_file` (config/yaml_file.h) for a file
// that cannot be read, is too large or does not parse, and the YAML
// library's own errors for values of the wrong shape. No partial profile is ever returned.
CalibrationProfile load_calibration_profile(const Config& config,
                                            const std::vector<std::string>& supported_fingers);

}  // namespace velmo
