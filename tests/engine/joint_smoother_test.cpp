/*
 * Exercises a filter that changes a joint vector in place. The first call passes its input through
 * and seeds the previous output; later calls blend the input with that output by alpha, then hold
 * the old value where the blended change stays inside the dead band. That previous output is
 * carried from call to call, so each test builds its own smoother. Settings are either put
 * straight into the fields or read from YAML, where values that are not finite are refused.
 */
#include "engine/joint_smoother.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace {

using velmo::JointSmoother;
using Joints = std::vector<double>;

// Sets the fields directly, so alpha can lie outside 0 to 1 and the configuration checks play no
// part.
JointSmoother smoother(double alpha, double deadband = 0.0) {
  JointSmoother s;
  s.alpha = alpha;
  s.deadband_rad = deadband;
  return s;
}

// Feeds `inputs` in turn and returns the last output.
double run(JointSmoother& s, std::initializer_list<double> inputs) {
  // Declared outside the loop to keep the last output. inputs must not be empty, or x[0] would
  // read past an empty vector.
  Joints x;
  for (double v : inputs) {
    x = {v};
    s.apply(x);
  }
  return x[0];
}

// With alpha 0.45 the step from 0 to 1 gives 0.45; repeating the input adds 0.45 * 0.55 = 0.2475,
// which makes 0.6975.
TEST(JointSmoother, WorkedValues) {
  const struct {
    const char* what;
    double alpha;
    double deadband;
    std::initializer_list<double> inputs;  // the first call seeds the previous output
    double expected;
  } cases[] = {
      {"first call passes through", 0.45, 0.0, {0.7}, 0.7},
      {"one blended step", 0.45, 0.0, {0.0, 1.0}, 0.45},
      {"two blended steps", 0.45, 0.0, {0.0, 1.0, 1.0}, 0.6975},
      {"alpha above 1 follows the input", 1.7, 0.0, {0.0, 0.8}, 0.8},
      {"alpha below 0 holds the previous output", -0.2, 0.0, {0.3, 0.8}, 0.3},
      {"change inside the dead band is held", 1.0, 0.01, {0.0, 0.005}, 0.0},
      {"change beyond the dead band passes", 1.0, 0.01, {0.0, 0.02}, 0.02},
  };
  for (const auto& c : cases) {
    // A new smoother for each row, because the first input must act as the seed.
    JointSmoother s = smoother(c.alpha, c.deadband);
    EXPECT_DOUBLE_EQ(run(s, c.inputs), c.expected) << c.what;
  }
}

TEST(JointSmoother, DeadBandJudgesTheFilteredValueNotTheInput) {
  // Raw change 0.04 is beyond the band, the filtered change 0.018 is not.
  JointSmoother s = smoother(0.45, 0.02);
  EXPECT_DOUBLE_EQ(run(s, {0.0, 0.04}), 0.0);
}

TEST(JointSmoother, DisabledPassesEverythingAndStoresNothing) {
  JointSmoother s = smoother(0.45);
  s.enabled = false;
  EXPECT_DOUBLE_EQ(run(s, {0.0, 1.0, 0.25}), 0.25);
  EXPECT_FALSE(s.previous_output.has_value());
}

TEST(JointSmoother, LengthChangeFailsAndKeepsThePreviousOutput) {
  JointSmoother s = smoother(0.5);
  Joints first{1.0, 2.0};
  s.apply(first);
  Joints longer{0.0, 0.0, 0.0};
  try {
    s.apply(longer);
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Joint smoother vector size changed");
  }
  // The length is checked before anything is written, so both the stored output and the caller's
  // vector keep their values.
  EXPECT_EQ(*s.previous_output, (Joints{1.0, 2.0}));
  EXPECT_EQ(longer, (Joints{0.0, 0.0, 0.0}));
}

TEST(JointSmoother, ReadsItsKeysWithDefaultsAndRaisesANegativeDeadBand) {
  const JointSmoother defaults{velmo::Config(YAML::Load("{}"))};
  EXPECT_TRUE(defaults.enabled);
  EXPECT_DOUBLE_EQ(defaults.alpha, 0.45);
  EXPECT_DOUBLE_EQ(defaults.deadband_rad, 0.0);

  const JointSmoother read{velmo::Config(
      YAML::Load("joint_smoother: {enabled: false, alpha: 1.5, deadband_rad: -0.3}"))};
  EXPECT_FALSE(read.enabled);
  EXPECT_DOUBLE_EQ(read.alpha, 1.5);  // kept as read; limited only when applied
  EXPECT_DOUBLE_EQ(read.deadband_rad, 0.0);

  // A NaN dead band would never hold a joint, a NaN alpha spoil every output.
  for (const char* key : {"deadband_rad", "alpha"}) {
    // YAML's spellings of NaN and infinity; both parse as numbers, so the refusal has to come from
    // the finite check.
    for (const char* value : {".nan", ".inf"}) {
      const std::string yaml = std::string("joint_smoother: {") + key + ": " + value + "}";
      try {
        const JointSmoother refused{velmo::Config(YAML::Load(yaml))};
        ADD_FAILURE() << yaml << " accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string("Config value must be a finite number: joint_smoother.") + key);
      }
    }
  }
}

}  // namespace
