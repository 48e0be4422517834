// Cost of one engine step through the C interface on the bundled dynamic
// OpenXR hand (right side, its own configuration), and of creating an engine
// (both sides).
//
// The glove stream: the robot hand's joints sweep smoothly between their
// limits (each at its own phase, one or two cycles in four seconds of 90 Hz
// frames), and each frame carries the robot's own local fingertip
// poses, which this hand's tip mapping (identity, scale 1) retargets onto
// themselves. So the targets are reachable and move as a glove's do between
// frames. BM_EngineStep reports the median and 99th percentile of single
// steps (p50_us, p99_us) beside Google Benchmark's mean.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/config_access.h"
#include "engine/caller_structures.h"
#include "hand_model/hand_model.h"
#include "retargeting/finger_table.h"
#include "velmo_hand.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFrames = 360;
constexpr double kFrameRate = 90.0;
constexpr double kPi = 3.14159265358979323846;

struct Scene {
  std::string config_path;
  vh_sdk sdk = nullptr;
  std::vector<vh_glove_frame> frames;

  Scene() {
    // Generated model files go to a scratch cache, not the user's.
    const fs::path home = fs::temp_directory_path() / "velmo_bench_engine_home";
    fs::create_directories(home);
    setenv("VELMO_HOME", home.c_str(), 1);

    const std::string root = VH_RESOURCES_DIR;
    const vh_sdk_options options{
        sizeof(vh_sdk_options), VH_ABI_VERSION_MAJOR, {root.data(), root.size()}};
    if (vh_sdk_create(&options, &sdk) != VH_STATUS_OK) std::abort();
    config_path =
        (fs::path(root) / "hands" / "dynamic_openxr_hand" / "dynamic_openxr_hand_system.yaml")
            .string();
    make_glove_stream();
  }
  ~Scene() { vh_sdk_destroy(sdk); }

  void make_glove_stream() {
    velmo::Config config = velmo::load_config(config_path);
    velmo::config_set_string(config, "hand.side", "right");
    velmo::HandModelHandle model = velmo::make_hand_model(config, "right");
    const velmo::HandModel& hand = *model;
    static const char kSource[] = "bench_glove";
    for (int k = 0; k < kFrames; ++k) {
      std::vector<double> q = hand.rest_active;
      for (std::size_t i = 0; i < q.size(); ++i) {
        const double lo = hand.active_lower_limits[i], hi = hand.active_upper_limits[i];
        // Whole cycles per pass, so that the stream wraps around smoothly.
        const double cycles = 1.0 + static_cast<double>(i % 2);
        const double wave =
            std::sin(2.0 * kPi * k / kFrames * cycles + 0.5 * static_cast<double>(i));
        q[i] = 0.5 * (lo + hi) + 0.4 * (hi - lo) * wave;
      }
      const velmo::FingertipPoses poses = model.evaluate_poses(q);
      vh_glove_frame frame{};
      frame.struct_size = sizeof(frame);
      frame.abi_version = VH_ABI_VERSION_MAJOR;
      frame.source = {kSource, sizeof(kSource) - 1};
      frame.timestamp = k / kFrameRate;
      frame.side = VH_SIDE_RIGHT;
      frame.root = velmo::pose_to_caller(velmo::Pose{});
      for (const std::string& finger : hand.finger_order) {
        const std::size_t slot = velmo::finger_index(finger);
        frame.local_tip_mask |= velmo::finger_bit(slot);
        frame.local_tips[slot] = velmo::pose_to_caller(velmo::Pose{
            poses.local_tip_positions.at(finger), poses.local_tip_rotations.at(finger)});
      }
      frames.push_back(frame);
    }
  }

  vh_engine create_engine() const {
    vh_engine_options options{};
    options.struct_size = sizeof(options);
    options.abi_version = VH_ABI_VERSION_MAJOR;
    options.config_path = {config_path.data(), config_path.size()};
    vh_engine engine = nullptr;
    if (vh_engine_create(&options, &engine) != VH_STATUS_OK) std::abort();
    return engine;
  }
};

Scene& scene() {
  static Scene s;
  return s;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  const std::size_t k = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

void BM_EngineStep(benchmark::State& state) {
  Scene& s = scene();
  vh_engine engine = s.create_engine();
  std::vector<double> joints(vh_engine_joint_count(engine));
  vh_joint_output output{};
  output.struct_size = sizeof(output);
  output.abi_version = VH_ABI_VERSION_MAJOR;
  output.joint_capacity = joints.size();
  output.joints = joints.data();
  // One pass over the stream first, so that buffers have their sizes.
  for (const vh_glove_frame& frame : s.frames) vh_engine_step(engine, &frame, &output);

  std::vector<double> step_us;
  step_us.reserve(1 << 16);
  int k = 0;
  double lap = 0.0;  // keeps timestamps increasing across passes
  for (auto _ : state) {
    vh_glove_frame frame = s.frames[k];
    frame.timestamp += lap;
    const auto start = std::chrono::steady_clock::now();
    const vh_status status = vh_engine_step(engine, &frame, &output);
    const auto stop = std::chrono::steady_clock::now();
    if (status != VH_STATUS_OK) {
      state.SkipWithError(vh_engine_last_error(engine));
      break;
    }
    benchmark::DoNotOptimize(joints.data());
    step_us.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
    if (++k == kFrames) {
      k = 0;
      lap += kFrames / kFrameRate;
    }
  }
  state.counters["p50_us"] = percentile(step_us, 0.50);
  state.counters["p99_us"] = percentile(step_us, 0.99);
  vh_engine_destroy(engine);
}
BENCHMARK(BM_EngineStep)->Unit(benchmark::kMicrosecond);

void BM_EngineCreate(benchmark::State& state) {
  Scene& s = scene();
  for (auto _ : state) {
    vh_engine engine = s.create_engine();
    benchmark::DoNotOptimize(engine);
    vh_engine_destroy(engine);
  }
}
BENCHMARK(BM_EngineCreate)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
