// The damped steps of the IK solve are solved by a Cholesky factorisation
// that skips the zeros of the hand's block structure. Replaying whole
// recordings (the robot's own motion, the wearer's partly out of reach, and
// the robot's through a scale and palm offset that put it out of reach), an
// engine whose solvers use it and one whose solvers use the LU factorisation
// with partial pivoting hand out the same joints.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/side_runtime.h"
#include "engine_fixture.h"
#include "glove_recording.h"

namespace velmo_test {
namespace {

class StepFactorizationTest : public BundledHandTest {};

TEST_F(StepFactorizationTest, CholeskyAndLuStepsGiveTheSameJointsOnWholeRecordings) {
  const fs::path recordings = resources_dir() / "recordings";
  // Scale and palm offset put most targets out of the robot's reach, so that
  // the solves run to their iteration limit.
  const fs::path out_of_reach = variant(
      "tip_mapping:\n"
      "  right: {human_hand_scale: 1.1, palm_offset_local: [0.0, 0.0, 0.01]}\n"
      "  left: {human_hand_scale: 1.1, palm_offset_local: [0.0, 0.0, 0.01]}\n");
  const struct {
    fs::path config;
    const char* recording;
  } cases[] = {
      {bundled_system_config(), "dynamic_openxr_hand_right.csv"},
      {bundled_system_config(), "dynamic_openxr_hand_left.csv"},
      {bundled_system_config(), "dynamic_openxr_hand_wearer_right.csv"},
      {bundled_system_config(), "dynamic_openxr_hand_wearer_left.csv"},
      {out_of_reach, "dynamic_openxr_hand_right.csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.filename().string() + " " + c.recording);
    EnginePtr cholesky = create_engine(c.config);
    EnginePtr lu = create_engine(c.config);
    ASSERT_TRUE(cholesky && lu);
    for (velmo::SideRuntime* side : {lu->left.get(), lu->right.get()})
      side->ik_solver->set_step_factorization(velmo::StepFactorization::kLu);

    double largest = 0.0;
    const std::string source = "recording";  // outlives every frame that points at it
    for (const velmo_bench::RecordedFrame& recorded :
         velmo_bench::read_glove_recording((recordings / c.recording).string())) {
      const vh_glove_frame frame = velmo_bench::caller_frame(recorded, source);
      const std::vector<double> a = step(cholesky.get(), frame);
      const std::vector<double> b = step(lu.get(), frame);
      ASSERT_EQ(a.size(), b.size());
      for (std::size_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::abs(a[i] - b[i]));
    }
    EXPECT_LE(largest, 1e-9);
  }
}

}  // namespace
}  // namespace velmo_test
