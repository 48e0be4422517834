// Duration of the calibrator's fit on the bundled dynamic OpenXR hand (right
// side), for a synthetic wearer: the basic mode (close, open, mcp90) and the
// enhanced mode (plus the four pinch stages, whose tip offset fit runs the
// retargeting and a full IK solve many times). The enhanced fit is also timed
// with a hand model and solver built for every trial, the form that the
// shared model replaces.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "calibration/calibration_fixture.h"
#include "calibration/three_stage_calibration.h"
#include "engine/calibration_glove_frame.h"
#include "engine/caller_structures.h"
#include "velmo_hand.h"

namespace {

using velmo_test::CalibrationHand;

CalibrationHand& hand() {
  static CalibrationHand* instance = new CalibrationHand();  // lives for the whole run
  return *instance;
}

// A calibrator holding three frames of every stage of the mode.
vh_calibrator calibrator_with(bool enhanced) {
  const std::string path = velmo_test::bundled_system_config().string();
  vh_calibrator_options options{};
  options.struct_size = sizeof(options);
  options.abi_version = VH_ABI_VERSION_MAJOR;
  options.config_path = {path.data(), path.size()};
  vh_calibrator c = nullptr;
  if (vh_calibrator_create(&options, &c) != VH_STATUS_OK) return nullptr;
  for (const velmo::StageSample& s : hand().samples(enhanced)) {
    for (const auto& tips : s.frames) {
      const vh_glove_frame frame = velmo_test::calibration_frame(VH_SIDE_RIGHT, tips);
      if (vh_calibrator_add_frame(c, {s.id.data(), s.id.size()}, &frame) != VH_STATUS_OK) {
        vh_calibrator_destroy(c);
        return nullptr;
      }
    }
  }
  return c;
}

void fit_through_calibrator(benchmark::State& state, bool enhanced) {
  vh_calibrator c = calibrator_with(enhanced);
  if (!c) {
    state.SkipWithError(vh_last_error());
    return;
  }
  for (auto _ : state) {
    if (vh_calibrator_fit(c) != VH_STATUS_OK) {
      state.SkipWithError(vh_calibrator_last_error(c));
      break;
    }
  }
  vh_calibrator_destroy(c);
}

void BM_BasicFit(benchmark::State& state) {
  fit_through_calibrator(state, false);
}
BENCHMARK(BM_BasicFit)->Unit(benchmark::kMillisecond);

void BM_EnhancedFit(benchmark::State& state) {
  fit_through_calibrator(state, true);
}
BENCHMARK(BM_EnhancedFit)->Unit(benchmark::kMillisecond);

void BM_EnhancedFitFreshModelsPerTrial(benchmark::State& state) {
  const std::vector<velmo::StageSample> samples = hand().samples(true);
  for (auto _ : state) {
    benchmark::DoNotOptimize(velmo::run_three_stage_calibration(
        hand().config, "right", samples, std::nullopt, velmo::TrialModels::kFreshPerTrial));
  }
}
BENCHMARK(BM_EnhancedFitFreshModelsPerTrial)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
