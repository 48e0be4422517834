// Cost of one engine step through the C interface on the bundled dynamic
// OpenXR hand (right side), without physics (the hand's system
// configuration) and with its MuJoCo simulation (the physics configuration),
// and of creating an engine (both sides).
//
// The glove stream: the robot hand's joints sweep smoothly between their
// limits (each at its own phase, one or two cycles in four seconds of 90 Hz
// frames), and each frame carries the robot's own local fingertip
// poses, which this hand's tip mapping (identity, scale 1) retargets onto
// themselves. So the targets are reachable and move as a glove's do between
// frames. BM_EngineStep reports the median and 99th percentile of single
// steps (p50_us, p99_us) beside Google Benchmark's mean.
//
// Run on one core (taskset -c 2 ./bench_engine) for the figures of the goals.
#include <benchmark/benchmark.h>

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
#include "step_samples.h"
#include "velmo_hand.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFrames = 360;
constexpr double kFrameRate = 90.0;
constexpr double kPi = 3.14159265358979323846;

struct Scene {
  std::string hand_dir;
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
    hand_dir = (fs::path(root) / "hands" / "dynamic_openxr_hand").string();
    config_path = (fs::path(hand_dir) / "dynamic_openxr_hand_system.yaml").string();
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

  // An engine of the configuration file `file` of the hand folder.
  vh_engine create_engine(const std::string& file = "dynamic_openxr_hand_system.yaml") const {
    const std::string path = (fs::path(hand_dir) / file).string();
    vh_engine_options options{};
    options.struct_size = sizeof(options);
    options.abi_version = VH_ABI_VERSION_MAJOR;
    options.config_path = {path.data(), path.size()};
    vh_engine engine = nullptr;
    if (vh_engine_create(&options, &engine) != VH_STATUS_OK) std::abort();
    return engine;
  }
};

Scene& scene() {
  static Scene s;
  return s;
}

void BM_EngineStep(benchmark::State& state, const char* config_file) {
  Scene& s = scene();
  vh_engine engine = s.create_engine(config_file);
  std::vector<double> joints(vh_engine_joint_count(engine));
  vh_joint_output output{};
  output.struct_size = sizeof(output);
  output.abi_version = VH_ABI_VERSION_MAJOR;
  output.joint_capacity = joints.size();
  output.joints = joints.data();
  // One pass over the stream first, so that buffers have their sizes.
  for (const vh_glove_frame& frame : s.frames) vh_engine_step(engine, &frame, &output);

  velmo_bench::StepSamples samples;
  int k = 0;
  double lap = 0.0;  // keeps timestamps increasing across passes
  for (auto _ : state) {
    vh_glove_frame frame = s.frames[k];
    frame.timestamp += lap;
    vh_status status = VH_STATUS_OK;
    samples.time([&] { status = vh_engine_step(engine, &frame, &output); });
    if (status != VH_STATUS_OK) {
      state.SkipWithError(vh_engine_last_error(engine));
      break;
    }
    benchmark::DoNotOptimize(joints.data());
    if (++k == kFrames) {
      k = 0;
      lap += kFrames / kFrameRate;
    }
  }
  samples.report(state);
  vh_engine_destroy(engine);
}
BENCHMARK_CAPTURE(BM_EngineStep, no_physics, "dynamic_openxr_hand_system.yaml")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EngineStep, physics, "dynamic_openxr_hand_physics.yaml")
    ->Unit(benchmark::kMicrosecond);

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
