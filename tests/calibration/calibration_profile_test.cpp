// Locating the pose library, reading and checking its calibration section,
// and the compatibility profile of a library without one.
#include "calibration/calibration_profile.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/config_access.h"
#include "config/config_test_helpers.h"
#include "test_support.h"

namespace velmo {
namespace {

using velmo_test::error_of;
using velmo_test::native;
using velmo_test::TempDir;
using velmo_test::write_file;

// The default finger list for LibraryDir::load. It leaves out "ring" and "little" so that the rule
// cases can use them as unsupported names, and its order sets the order of the pinch stages
// expected from the compatibility profile.
const std::vector<std::string> kThreeFingers{"thumb", "first", "middle"};

// A configuration whose loader keys point at `dir`.
Config config_in(const std::filesystem::path& dir, const std::string& hand_type = "test_hand") {
  Config config;
  // The generic form uses forward slashes on every platform, so the stored string does not depend
  // on the host's separator.
  config_set_string(config, "__config_dir__", dir.generic_u8string());
  // An empty `hand_type` leaves the key unset instead of storing an empty value, which lets a test
  // tell a lookup that never reads hand.type from one that fails on the missing key.
  if (!hand_type.empty()) config_set_string(config, "hand.type", hand_type);
  return config;
}

// There is no mcp90 here. kStages needs just "close" as a reference pose, but a library made of
// these poses alone could not yield the compatibility profile, which requires mcp90.
const char kPoses[] = "poses:\n  - name: close\n  - name: open\n";

// The text starts with a newline and indents its items by four spaces, so it can follow "stages:"
// directly as a block list. The values exercise the reader: 0x10 must come out as 16, `~` must
// count as no reference pose, and the second stage omits `fingers`, which must give an empty list.
const char kStages[] = R"(
    - id: close
      role: flat_reference
      gesture_kind: close
      prompt: hold the fingers together
      reference_pose: close
      fingers: [thumb, first]
      sample_count: 0x10
      weight: 3.5
    - id: pinch_first
      role: tip_offset
      gesture_kind: pinch
      prompt: pinch
      reference_pose: ~
      partner_finger: first
      sample_count: 12
      weight: 0
)";

// The enhanced list repeats the basic stage "close" because a basic stage missing from the
// enhanced mode is rejected.
const char kModes[] = R"(
    basic: {stages: [close]}
    enhanced: {stages: [close, pinch_first]}
)";

// Pastes the pieces together as raw text, so a fragment must bring its own separator after the
// colon: a newline before a block value, as in kStages, or a space before a flow value, as in "
// []". The version is also inserted verbatim, so "'1'" becomes a quoted YAML string and "1.0"
// stays unquoted.
std::string library(const std::string& stages = kStages, const std::string& modes = kModes,
                    const std::string& poses = kPoses, const std::string& version = "1") {
  return poses + "calibration:\n  profile_version: " + version + "\n  stages:" + stages +
         "\n  modes:" + modes;
}

// Ties a library file to the lifetime of its temporary folder. `dir` must stay declared before
// `file`, since members are initialised in declaration order and `file` is built from `dir`.
struct LibraryDir {
  TempDir dir;
  std::filesystem::path file;
  explicit LibraryDir(const std::string& text) : file(dir / "pose_library.yaml") {
    write_file(file, text);
  }
  // Goes through the same lookup as production callers: the file sits directly in the config
  // folder, so it is found there and the "test_hand" type plays no part.
  CalibrationProfile load(const std::vector<std::string>& fingers = kThreeFingers) const {
    return load_calibration_profile(config_in(dir.path()), fingers);
  }
};

TEST(LocatePoseLibrary, ConfigFolderWinsWithoutReadingHandType) {
  TempDir dir;
  write_file(dir / "pose_library.yaml", "poses: []\n");
  // The empty type means hand.type is not set at all. The call can succeed only if the file in the
  // config folder is tried before that key is read; the same configuration without the file throws
  // in the Failures test.
  EXPECT_EQ(locate_pose_library(config_in(dir.path(), "")), dir / "pose_library.yaml");
}

TEST(LocatePoseLibrary, SearchesAncestorsForTheBundledTree) {
  TempDir dir;
  // The bundled tree hangs from `dir`, three levels above this folder, so the search has to climb
  // from a/b/c to reach it.
  const auto deep = dir / "a/b/c";
  std::filesystem::create_directories(deep);
  const auto bundled = dir / "velmo_hand/resources/hands/test_hand/pose_library.yaml";
  write_file(bundled, "poses: []\n");
  EXPECT_EQ(locate_pose_library(config_in(deep)), bundled);
  // The config folder itself is a candidate ancestor too.
  const auto own = deep / "velmo_hand/resources/hands/test_hand/pose_library.yaml";
  // Both trees now exist, so the result also shows that the nearest ancestor wins over the one
  // found a moment ago.
  write_file(own, "poses: []\n");
  EXPECT_EQ(locate_pose_library(config_in(deep)), own);
}

TEST(LocatePoseLibrary, Failures) {
  TempDir dir;
  // The message names the path in the config folder, the first place tried, and not the bundled
  // locations searched after it.
  EXPECT_EQ(error_of<std::runtime_error>(
                [&] { locate_pose_library(config_in(dir.path(), "no_such_hand_type_xyz")); }),
            "Pose library was not found: " + native(dir / "pose_library.yaml"));
  EXPECT_EQ(error_of<std::out_of_range>([&] { locate_pose_library(config_in(dir.path(), "")); }),
            "Config key was not found: hand.type");
  // The type is one folder of the search, never a way out of it.
  EXPECT_EQ(error_of<std::runtime_error>(
                [&] { locate_pose_library(config_in(dir.path(), "../../elsewhere")); }),
            "hand.type must be a plain hand name: ../../elsewhere");
  // Both keys are missing here, and the error names __config_dir__, so that key has to be read
  // before hand.type.
  EXPECT_EQ(error_of<std::out_of_range>([&] { locate_pose_library(Config()); }),
            "Config key was not found: __config_dir__");
}

TEST(CalibrationProfile, ReadsStagesAndModes) {
  const LibraryDir lib(library());
  const CalibrationProfile profile = lib.load();
  // An ASSERT, not an EXPECT, because the references below index the vector and must not be
  // reached if it is too short.
  ASSERT_EQ(profile.stages.size(), 2u);
  const CalibrationStage& close = profile.stages[0];
  EXPECT_EQ(close.id, "close");
  EXPECT_EQ(close.role, "flat_reference");
  EXPECT_EQ(close.gesture_kind, "close");
  EXPECT_EQ(close.prompt, "hold the fingers together");
  EXPECT_EQ(close.reference_pose, std::optional<std::string>("close"));
  EXPECT_EQ(close.fingers, (std::vector<std::string>{"thumb", "first"}));
  EXPECT_FALSE(close.partner_finger);
  EXPECT_EQ(close.sample_count, 16u);  // yaml-cpp's integer forms
  EXPECT_EQ(close.weight, 3.5);
  const CalibrationStage& pinch = profile.stages[1];
  EXPECT_FALSE(pinch.reference_pose);  // null counts as absent
  EXPECT_EQ(pinch.partner_finger, std::optional<std::string>("first"));
  EXPECT_TRUE(pinch.fingers.empty());
  EXPECT_EQ(pinch.weight, 0.0);
  EXPECT_EQ(profile.basic_stage_ids, (std::vector<std::string>{"close"}));
  EXPECT_EQ(profile.enhanced_stage_ids, (std::vector<std::string>{"close", "pinch_first"}));

  // Comparing addresses shows that find_stage returns a reference into `stages` and not a copy, so
  // the result is valid no longer than the profile itself.
  EXPECT_EQ(&profile.find_stage("pinch_first"), &profile.stages[1]);
  // Ids are matched case-sensitively: "Close" does not find "close".
  EXPECT_EQ(error_of<std::out_of_range>([&] { profile.find_stage("Close"); }),
            "unknown calibration stage: Close");
  EXPECT_TRUE(profile.has_stage("pinch_first"));
  EXPECT_FALSE(profile.has_stage("Close"));
  // The view covers six characters, "close" plus an embedded null. It must not match, so the
  // comparison has to use the full length and not stop at the null as a C string comparison would.
  EXPECT_FALSE(profile.has_stage(std::string_view("close\0", 6)));
}

TEST(CalibrationProfile, AcceptedVariants) {
  // The same two ids as kStages, so kModes still fits, but with no reference_pose. That is what
  // allows the empty pose list in the second case, as there is no name left to look up in it.
  const char* no_reference = R"(
    - {id: close, role: r, gesture_kind: g, prompt: p, sample_count: 1, weight: 1}
    - {id: pinch_first, role: tip_offset, gesture_kind: g, prompt: p, partner_finger: thumb,
       sample_count: 1, weight: 0}
)";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"quoted profile version", library(kStages, kModes, kPoses, "'1'")},
      {"empty poses without reference poses", library(no_reference, kModes, "poses: []\n")},
      {"thumb partner when supported", library(no_reference)},
  };
  for (const Case& c : cases) {
    const LibraryDir lib(c.text);
    EXPECT_NO_THROW(lib.load()) << c.name;
  }
}

// A number read from the file does not follow the host's global locale.
TEST(CalibrationProfile, WeightIgnoresTheGlobalLocale) {
  const LibraryDir lib(library());
  // Declared outside the block so that the value outlives the guard and is compared after the
  // guard has gone. The library file is likewise written before the guard exists, which leaves the
  // load as the step under test.
  double weight = 0.0;
  {
    const velmo_test::ScopedCommaDecimal comma;
    weight = lib.load().stages[0].weight;
  }
  EXPECT_EQ(weight, 3.5);
}

// The flow mapping is left open for one_stage to close. Role "r" is not tip_offset, so a stage
// built on this head needs no partner finger.
const char kStageHead[] = "\n    - {id: close, role: r, gesture_kind: g, prompt: p, ";

// `rest` supplies the remaining fields, normally sample_count and weight. Passing "sample_count:
// 1" alone yields a stage that is well formed as YAML but lacks its weight, as the "weight
// missing" case needs.
std::string one_stage(const std::string& rest) {
  return std::string(kStageHead) + rest + "}\n";
}

// For libraries whose single stage is "close". With kModes the name pinch_first would be unknown
// there, adding a second fault to the case.
const char kCloseModes[] = "\n    basic: {stages: [close]}\n    enhanced: {stages: [close]}\n";

TEST(CalibrationProfile, RuleViolations) {
  // Valid values for both numeric fields, so that the fault in a case comes from what is added
  // around them.
  const std::string ok = "sample_count: 1, weight: 1";
  // Some cases break more than one rule and so fix the order of the checks: "poses not a list"
  // also has an unusable calibration section, "no profile version" also has empty stages, and
  // "basic not a list" also lacks the enhanced list. The first message must win. "null
  // calibration" shows that a key with a null value is an error, unlike an absent key, which
  // selects the compatibility profile.
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // after "in " the library path follows when `with_path`
    bool with_path;
  } cases[] = {
      {"poses not a list", "poses: {a: 1}\ncalibration: {}\n", "poses must be a list in ", true},
      {"poses missing", "calibration: {}\n", "poses must be a list in ", true},
      {"empty pose name", "poses: [{name: ''}]\n", "pose name must not be empty in ", true},
      {"pose without name", "poses: [{other: 1}]\n", "pose name must not be empty in ", true},
      {"null calibration", std::string(kPoses) + "calibration: ~\n",
       "unsupported calibration profile in ", true},
      {"calibration a list", std::string(kPoses) + "calibration: [1]\n",
       "unsupported calibration profile in ", true},
      {"profile version 2", library(kStages, kModes, kPoses, "2"),
       "unsupported calibration profile in ", true},
      {"profile version 1.0", library(kStages, kModes, kPoses, "1.0"),
       "unsupported calibration profile in ", true},
      {"no profile version", std::string(kPoses) + "calibration: {stages: []}\n",
       "unsupported calibration profile in ", true},
      {"empty stages", library(" []", kCloseModes),
       "calibration.stages must be a non-empty list in ", true},
      {"stages a mapping", library(" {a: 1}", kCloseModes),
       "calibration.stages must be a non-empty list in ", true},
      {"stage not a mapping", library("\n    - close\n", kCloseModes),
       "calibration stage must be a mapping in ", true},
      {"weight missing", library(one_stage("sample_count: 1"), kCloseModes),
       "calibration stage has invalid fields in ", true},
      {"weight infinite", library(one_stage("sample_count: 1, weight: .inf"), kCloseModes),
       "calibration stage has invalid fields in ", true},
      {"weight nan", library(one_stage("sample_count: 1, weight: .nan"), kCloseModes),
       "calibration stage has invalid fields in ", true},
      {"weight negative", library(one_stage("sample_count: 1, weight: -0.5"), kCloseModes),
       "calibration stage has invalid fields in ", true},
      {"weight text", library(one_stage("sample_count: 1, weight: heavy"), kCloseModes),
       "calibration stage has invalid fields in ", true},
      {"sample count negative", library(one_stage("sample_count: -3, weight: 1"), kCloseModes),
       "calibration stage has invalid fields in ", true},
      {"sample count zero", library(one_stage("sample_count: 0, weight: 1"), kCloseModes),
       "calibration stage has invalid fields in ", true},
      {"sample count fractional", library(one_stage("sample_count: 2.5, weight: 1"), kCloseModes),
       "calibration stage has invalid fields in ", true},
      {"empty prompt",
       library("\n    - {id: close, role: r, gesture_kind: g, prompt: '', " + ok + "}\n",
               kCloseModes),
       "calibration stage has invalid fields in ", true},
      {"missing role",
       library("\n    - {id: close, gesture_kind: g, prompt: p, " + ok + "}\n", kCloseModes),
       "calibration stage has invalid fields in ", true},
      {"missing reference pose", library(one_stage(ok + ", reference_pose: nowhere"), kCloseModes),
       "calibration stage close references missing pose nowhere", false},
      {"tip offset without partner",
       library("\n    - {id: close, role: tip_offset, gesture_kind: g, prompt: p, " + ok + "}\n",
               kCloseModes),
       "tip-offset calibration stage requires partner_finger: close", false},
      {"duplicate stage", library(one_stage(ok) + one_stage(ok), kCloseModes),
       "duplicate calibration stage: close", false},
      {"unsupported finger", library(one_stage(ok + ", fingers: [first, little]"), kCloseModes),
       "calibration stage uses unsupported finger: little", false},
      {"unsupported partner", library(one_stage(ok + ", partner_finger: ring"), kCloseModes),
       "calibration stage uses unsupported partner finger: ring", false},
      {"no modes",
       std::string(kPoses) + "calibration:\n  profile_version: 1\n  stages:" + one_stage(ok),
       "calibration.modes must be a mapping in ", true},
      {"basic not a list", library(kStages, "\n    basic: {stages: close}\n    enhanced: {}\n"),
       "calibration.modes.basic.stages must be a list in ", true},
      {"enhanced not a list", library(kStages, "\n    basic: {stages: [close]}\n    enhanced: ~\n"),
       "calibration.modes.enhanced.stages must be a list in ", true},
      {"basic repeated",
       library(kStages, "\n    basic: {stages: [close, close]}\n    enhanced: {stages: [close]}\n"),
       "calibration.modes.basic.stages must contain unique non-empty values", false},
      {"basic empty",
       library(kStages, "\n    basic: {stages: []}\n    enhanced: {stages: [close]}\n"),
       "calibration.modes.basic.stages must contain unique non-empty values", false},
      {"enhanced empty id",
       library(kStages, "\n    basic: {stages: [close]}\n    enhanced: {stages: [close, '']}\n"),
       "calibration.modes.enhanced.stages must contain unique non-empty values", false},
      {"basic missing from enhanced",
       library(kStages,
               "\n    basic: {stages: [close, pinch_first]}\n"
               "    enhanced: {stages: [close]}\n"),
       "enhanced calibration mode is missing basic stage: pinch_first", false},
  };
  for (const Case& c : cases) {
    const LibraryDir lib(c.text);
    // The path differs on each run because the folder is temporary, so it is appended here instead
    // of being stored in the table.
    const std::string expected = c.message + (c.with_path ? native(lib.file) : std::string());
    // The whole text is compared, since the type alone would not tell these errors apart from
    // yaml-cpp's, whose exceptions also derive from std::runtime_error.
    EXPECT_EQ(error_of<std::runtime_error>([&] { lib.load(); }), expected) << c.name;
  }
}

TEST(CalibrationProfile, UnknownModeStagesAreOutOfRange) {
  // In the "basic" case ghost is absent from the enhanced list as well, yet the unknown stage must
  // be reported and not the missing basic stage. Callers see std::out_of_range here, the type
  // find_stage throws, where the other rules give std::runtime_error.
  struct Case {
    const char* name;
    const char* modes;
  } cases[] = {
      {"enhanced", "\n    basic: {stages: [close]}\n    enhanced: {stages: [close, ghost]}\n"},
      {"basic", "\n    basic: {stages: [ghost]}\n    enhanced: {stages: [close]}\n"},
  };
  for (const Case& c : cases) {
    const LibraryDir lib(library(kStages, c.modes));
    EXPECT_EQ(error_of<std::out_of_range>([&] { lib.load(); }), "unknown calibration stage: ghost")
        << c.name;
  }
}

TEST(CalibrationProfile, MalformedShapesRaiseTheYamlLibraryErrors) {
  // Here the mode itself is absent or a scalar. A mode that is an empty mapping or null takes the
  // other route and gets the "must be a list" message checked in RuleViolations.
  const char* cases[] = {
      // a mode that is missing, or a scalar
      "\n    enhanced: {stages: [close]}\n",
      "\n    basic: close\n    enhanced: {stages: [close]}\n",
  };
  for (const char* modes : cases) {
    const LibraryDir lib(library(kStages, modes));
    EXPECT_THROW(lib.load(), YAML::Exception) << modes;
  }
  // A finger item that is a list does not convert to a name.
  const LibraryDir nested(
      library(one_stage("sample_count: 1, weight: 1, fingers: [[first]]"), kCloseModes));
  EXPECT_THROW(nested.load(), YAML::BadConversion);
  // A file that does not parse.
  const LibraryDir broken("poses: [\n");
  EXPECT_THROW(broken.load(), YAML::ParserException);
}

TEST(CompatibilityProfile, BuiltFromTheFingerList) {
  // There is no calibration key, which is what makes load build the profile from the poses and
  // fingers. Both close and five_close are present, so the expected reference below shows that
  // five_close is preferred.
  const LibraryDir lib(
      "poses:\n  - name: close\n  - name: five_close\n  - name: open\n  - name: mcp90\n");
  const CalibrationProfile profile = lib.load(kThreeFingers);

  // Holds the fields that vary between the built stages; sample_count is left out because it is 30
  // for all of them and is checked directly in the loop.
  struct Expected {
    const char* id;
    const char* role;
    const char* gesture_kind;
    const char* prompt;
    std::optional<std::string> reference_pose;
    std::vector<std::string> fingers;
    std::optional<std::string> partner_finger;
    double weight;
  };
  // The bent stage lists the fingers without the thumb, and the same two names, in this order,
  // give one pinch stage each.
  const std::vector<std::string> non_thumb{"first", "middle"};
  const Expected expected[] = {
      {"close", "flat_reference", "close", "五指自然并拢并保持。", "five_close", kThreeFingers,
       std::nullopt, 3.0},
      {"open", "flat_reference", "open", "五指自然张开并保持。", "open", kThreeFingers,
       std::nullopt, 0.5},
      {"mcp90", "bent_reference", "mcp90", "四指根关节弯曲约 90 度并保持。", "mcp90", non_thumb,
       std::nullopt, 4.0},
      {"pinch_first",
       "tip_offset",
       "pinch",
       "拇指与first对指并保持。",
       std::nullopt,
       {},
       "first",
       0.0},
      {"pinch_middle",
       "tip_offset",
       "pinch",
       "拇指与middle对指并保持。",
       std::nullopt,
       {},
       "middle",
       0.0},
  };
  // Stops the test on a count mismatch, because the loop indexes `stages` by the size of the
  // expected table.
  ASSERT_EQ(profile.stages.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const CalibrationStage& s = profile.stages[i];
    const Expected& e = expected[i];
    EXPECT_EQ(s.id, e.id);
    EXPECT_EQ(s.role, e.role) << e.id;
    EXPECT_EQ(s.gesture_kind, e.gesture_kind) << e.id;
    EXPECT_EQ(s.prompt, e.prompt) << e.id;
    EXPECT_EQ(s.reference_pose, e.reference_pose) << e.id;
    EXPECT_EQ(s.fingers, e.fingers) << e.id;
    EXPECT_EQ(s.partner_finger, e.partner_finger) << e.id;
    EXPECT_EQ(s.sample_count, 30u) << e.id;
    EXPECT_EQ(s.weight, e.weight) << e.id;
  }
  // The pinch stages belong to the enhanced mode alone; the basic mode keeps the three reference
  // stages.
  EXPECT_EQ(profile.basic_stage_ids, (std::vector<std::string>{"close", "open", "mcp90"}));
  EXPECT_EQ(profile.enhanced_stage_ids,
            (std::vector<std::string>{"close", "open", "mcp90", "pinch_first", "pinch_middle"}));
}

TEST(CompatibilityProfile, ReferencePosesRequired) {
  // Without five_close the first stage falls back to the plain close pose.
  const LibraryDir plain("poses:\n  - name: close\n  - name: open\n  - name: mcp90\n");
  EXPECT_EQ(plain.load().stages[0].reference_pose, std::optional<std::string>("close"));

  // A library without mcp90 makes the load fail instead of dropping the bent stage. The message is
  // fixed and lists all the required poses, not just the absent one.
  const LibraryDir no_mcp90("poses:\n  - name: five_close\n  - name: open\n");
  EXPECT_EQ(error_of<std::runtime_error>([&] { no_mcp90.load(); }),
            "compatibility calibration profile requires close, open, and mcp90 poses");
}

TEST(CalibrationProfile, BundledHandProfile) {
  // Reads the configuration shipped with the project instead of a temporary library, so changing
  // the stages or modes of the bundled hand means updating the expectations here too.
  const Config config = load_config(velmo_test::bundled_system_config());
  const std::vector<std::string> fingers{"thumb", "first", "middle", "ring", "little"};
  // All five fingers are passed because the bundled stages refer to ring and little, which the
  // three-finger list would reject as unsupported.
  const CalibrationProfile profile = load_calibration_profile(config, fingers);
  EXPECT_EQ(profile.basic_stage_ids, (std::vector<std::string>{"close", "open", "mcp90"}));
  EXPECT_EQ(profile.enhanced_stage_ids,
            (std::vector<std::string>{"close", "open", "mcp90", "pinch_first", "pinch_middle",
                                      "pinch_ring", "pinch_little"}));
  EXPECT_EQ(profile.find_stage("mcp90").fingers,
            (std::vector<std::string>{"first", "middle", "ring", "little"}));
  EXPECT_EQ(profile.find_stage("pinch_ring").partner_finger, std::optional<std::string>("ring"));
}

}  // namespace
}  // namespace velmo
