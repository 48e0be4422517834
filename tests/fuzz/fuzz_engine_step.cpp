// Fuzzes what a glove hands the library frame after frame: vh_engine_step and
// vh_calibrator_add_frame on the bundled dynamic OpenXR hand, with glove
// frames of any size, version, side, mask and value (NaN, infinities, huge
// and tiny numbers), followed by the queries a host makes after a step.
//
// Input:
//   byte 0       flags (kRaw* keep the fuzzed field, else it is made valid)
//   byte 1       engine (low two bits: plain, full output stage, physics),
//                kFit: fit the calibrator after its frame
//   byte 2       joint buffer: 0 exact, 1 capacity 0, 2 one short, 3 null,
//                else a few spare slots
//   byte 3       queries and pointers: see query_outputs, and with
//                kNullPointer bit 0 picks the frame (set) or the output;
//                bit 5 gives the output a wrong abi_version with kRawHeader
//   bytes 4..7   output struct_size when kRawHeader is set
//   then up to kMaxFrames glove frames, sizeof(vh_glove_frame) bytes each,
//   taken as raw bytes over a valid frame of a relaxed hand (a short last
//   chunk changes only the first bytes of its frame). Only the source
//   pointer is replaced: it points at input bytes, or is null. The frame's
//   `reserved` field, which the library does not read, picks the frame's
//   calibration stage (index into kStages; bit 8: a null stage text).
//
// The engines, created once per process, keep their state from input to
// input, as they would in a host. The calibrator lives for one input (its
// frames, in order, then a fit with kFit), so a finding replays from its
// input alone and nothing piles up between inputs.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/synthetic_glove.h"
#include "fuzz_support.h"
#include "velmo_hand.h"

namespace {

using velmo_fuzz::invariant_failed;
namespace fs = std::filesystem;

enum Flags : std::uint8_t {
  kRawHeader = 1 << 0,    // struct_size and abi_version of frame and output as fuzzed
  kRawSide = 1 << 1,      // side as fuzzed
  kLeft = 1 << 2,         // side when not raw
  kRawMask = 1 << 3,      // local_tip_mask as fuzzed, else all five fingers added
  kNullSource = 1 << 4,   // source.data null
  kCalibrate = 1 << 5,    // also vh_calibrator_add_frame
  kQueries = 1 << 6,      // also the last target and skeleton
  kNullPointer = 1 << 7,  // a null frame or output
};
constexpr std::uint8_t kFit = 1 << 7;  // in byte 1

constexpr std::size_t kMaxFrames = 3;

const char* const kStages[] = {"close",        "open",         "mcp90", "pinch_first", "pinch_ring",
                               "pinch_middle", "pinch_little", "",      "Close",       "close\n"};

fs::path bundled(const char* file) {
  return fs::path(VH_RESOURCES_DIR) / "hands" / "dynamic_openxr_hand" / file;
}

vh_string_view view(const std::string& text) {
  return {text.data(), text.size()};
}

// An output stage with everything switched on: smoother, velocity limit,
// hold when stalled, coarse-to-fine pre-solve and deep-flex term.
const char kFullStage[] = R"(
joint_smoother: {enabled: true, alpha: 0.4, deadband_rad: 0.001}
solver:
  coarse_to_fine:
    enabled: true
    finger: thumb
    variable_joint_names: [thumb_cmc_abduction, thumb_cmc_flexion, thumb_mcp_abduction]
    reset_to_rest_joint_names: [thumb_ip_flexion]
  deep_flex_regularization:
    weight: 0.01
    pairs:
      - {driver_joint: index_pip_flexion, controlled_joint: index_dip_flexion}
  output_velocity_limit: {enabled: true, max_velocity_rad_s: 6.0, max_dt_s: 0.0166}
  output_hold_when_stalled:
    enabled: true
    target_delta_threshold_m: 0.0005
    shape_delta_threshold_m: 0.0005
    q_delta_norm_threshold_rad: 0.005
)";

vh_engine make_engine(const fs::path& config) {
  const std::string path = config.string();
  vh_engine_options options{};
  options.struct_size = sizeof(options);
  options.abi_version = VH_ABI_VERSION_MAJOR;
  options.config_path = view(path);
  vh_engine engine = nullptr;
  if (vh_engine_create(&options, &engine) != VH_STATUS_OK) {
    std::fprintf(stderr, "fuzz_engine_step: cannot create an engine for %s: %s\n", path.c_str(),
                 vh_last_error());
    std::abort();
  }
  return engine;
}

struct Fixture {
  velmo_fuzz::ScratchDir scratch{"engine"};
  vh_engine engines[3] = {};
  std::string system_config = bundled("dynamic_openxr_hand_system.yaml").string();

  Fixture() {
    const fs::path full = scratch.path() / "full_stage.yaml";
    velmo_fuzz::write_text(
        full, "extends: \"" + fs::path(system_config).generic_string() + "\"\n" + kFullStage);
    engines[0] = make_engine(system_config);
    engines[1] = make_engine(full);
    engines[2] = make_engine(bundled("dynamic_openxr_hand_physics.yaml"));
  }
  ~Fixture() {
    for (vh_engine e : engines) vh_engine_destroy(e);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

using velmo_test::pose_at;

// A relaxed right hand in the glove frame of the bundled configuration (x
// toward the fingers, y toward the thumb, z out of the back of the hand).
vh_glove_frame relaxed_frame() {
  vh_glove_frame f{};
  f.struct_size = sizeof(f);
  f.abi_version = VH_ABI_VERSION_MAJOR;
  f.timestamp = 1.0;
  f.side = VH_SIDE_RIGHT;
  f.local_tip_mask = 31;
  f.root = pose_at(0, 0, 0);
  const double tips[5][3] = {{0.09, 0.06, -0.01},
                             {0.17, 0.025, -0.01},
                             {0.18, 0.005, -0.01},
                             {0.17, -0.015, -0.01},
                             {0.15, -0.032, -0.01}};
  for (int i = 0; i < 5; ++i) {
    f.local_tips[i] = pose_at(tips[i][0], tips[i][1], tips[i][2]);
    f.world_tips[i] = f.local_tips[i];
  }
  return f;
}

vh_calibrator make_calibrator(const std::string& config) {
  vh_calibrator_options options{};
  options.struct_size = sizeof(options);
  options.abi_version = VH_ABI_VERSION_MAJOR;
  options.config_path = view(config);
  vh_calibrator calibrator = nullptr;
  if (vh_calibrator_create(&options, &calibrator) != VH_STATUS_OK) {
    std::fprintf(stderr, "fuzz_engine_step: cannot create a calibrator: %s\n", vh_last_error());
    std::abort();
  }
  return calibrator;
}

// A successful fit has both results, and its YAML is terminated.
void check_fit(vh_calibrator calibrator) {
  vh_string_view yaml{};
  vh_calibration_result result{};
  result.struct_size = sizeof result;
  result.abi_version = VH_ABI_VERSION_MAJOR;
  if (vh_calibrator_result_yaml(calibrator, &yaml) != VH_STATUS_OK ||
      vh_calibrator_get_result(calibrator, &result) != VH_STATUS_OK)
    invariant_failed("a successful fit has no result", vh_last_error());
  if (yaml.data[yaml.size] != '\0') invariant_failed("result YAML is not terminated", "");
}

void check_step(vh_status status, const vh_joint_output& out, vh_engine engine) {
  if (status < 0 || status > 5) invariant_failed("unknown step status", std::to_string(status));
  if (!vh_engine_last_error(engine) || !vh_last_error()) invariant_failed("null error text", "");
  if (status != VH_STATUS_OK) {
    velmo_fuzz::trace_refusal("step", vh_engine_last_error(engine));
    return;
  }
  if (out.joint_count != vh_engine_joint_count(engine))
    invariant_failed("joint_count differs from the engine's", std::to_string(out.joint_count));
  for (std::uint64_t i = 0; i < out.joint_count; ++i)
    if (!std::isfinite(out.joints[i]))
      invariant_failed("a successful step returned a non-finite joint", std::to_string(i));
}

void query_outputs(vh_engine engine, std::uint8_t selector) {
  vh_target_output target;
  std::memset(&target, 0, sizeof target);
  target.struct_size = selector & 1 ? 1463 : sizeof target;
  target.abi_version = selector & 2 ? 1 : VH_ABI_VERSION_MAJOR;
  if (vh_engine_get_last_target(engine, &target) == VH_STATUS_OK) {
    // The source view must be readable for its whole length.
    if (target.source.data && target.source.size)
      (void)std::memchr(target.source.data, 0x7f, target.source.size);
  }
  std::vector<vh_skeleton_node> nodes(vh_engine_skeleton_node_count(engine) + 1);
  vh_skeleton_pose_output skeleton{};
  skeleton.struct_size = sizeof skeleton;
  skeleton.abi_version = VH_ABI_VERSION_MAJOR;
  skeleton.nodes = selector & 4 ? nullptr : nodes.data();
  skeleton.node_capacity = selector & 8 ? nodes.size() - 1 : nodes.size() - 2 + (selector & 16);
  (void)vh_engine_get_last_skeleton_pose(engine, &skeleton);
  for (std::uint64_t i = 0; i < vh_engine_joint_count(engine) + 1; ++i)
    (void)vh_engine_joint_name(engine, i);
  (void)vh_engine_physics_step_count(engine);
  (void)vh_engine_physics_model_path(engine);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& fx = fixture();
  velmo_fuzz::InputReader in(data, size);
  const auto flags = in.take<std::uint8_t>();
  const auto engine_byte = in.take<std::uint8_t>();
  const auto buffer_choice = in.take<std::uint8_t>();
  const auto query_choice = in.take<std::uint8_t>();
  const auto output_size = in.take<std::uint32_t>();

  vh_engine engine = fx.engines[(engine_byte & 3) % 3];
  const std::uint64_t joint_count = vh_engine_joint_count(engine);
  vh_calibrator calibrator = flags & kCalibrate ? make_calibrator(fx.system_config) : nullptr;

  for (std::size_t k = 0; k < kMaxFrames && (k == 0 || in.remaining() > 0); ++k) {
    vh_glove_frame frame = relaxed_frame();
    const std::uint8_t* chunk = in.here();
    const std::size_t chunk_size = in.take_bytes(&frame, sizeof frame);

    if (!(flags & kRawHeader)) {
      frame.struct_size = sizeof frame;
      frame.abi_version = VH_ABI_VERSION_MAJOR;
    }
    if (!(flags & kRawSide)) frame.side = flags & kLeft ? VH_SIDE_LEFT : VH_SIDE_RIGHT;
    if (!(flags & kRawMask)) frame.local_tip_mask |= 31;
    // The source is the only pointer in the frame: it points at input bytes.
    frame.source.data = flags & kNullSource ? nullptr : reinterpret_cast<const char*>(chunk);
    frame.source.size = flags & kNullSource ? frame.source.size : frame.source.size % 64;
    if (frame.source.size > chunk_size && !(flags & kNullSource)) frame.source.size = chunk_size;

    std::vector<double> joints(joint_count + 4, -7.0);
    vh_joint_output out{};
    out.struct_size = flags & kRawHeader ? output_size : sizeof out;
    out.abi_version = flags & kRawHeader && query_choice & 0x20 ? 1 : VH_ABI_VERSION_MAJOR;
    switch (buffer_choice) {
      case 0:
        out.joint_capacity = joint_count;
        break;
      case 1:
        out.joint_capacity = 0;
        break;
      case 2:
        out.joint_capacity = joint_count - 1;
        break;
      case 3:
        out.joint_capacity = joint_count;
        break;
      default:
        out.joint_capacity = joint_count + 4;
    }
    out.joints = buffer_choice == 3 ? nullptr : joints.data();

    const bool null_frame = (flags & kNullPointer) && (query_choice & 1);
    const bool null_output = (flags & kNullPointer) && !(query_choice & 1);
    const vh_status status =
        vh_engine_step(engine, null_frame ? nullptr : &frame, null_output ? nullptr : &out);
    if (!null_output) check_step(status, out, engine);
    // A step writes the caller's buffer only on success, and only joint_count entries.
    for (std::uint64_t i = status == VH_STATUS_OK ? joint_count : 0; i < joints.size(); ++i)
      if (joints[i] != -7.0) invariant_failed("step wrote joints it must not", std::to_string(i));

    if (flags & kQueries) query_outputs(engine, query_choice);

    if (calibrator) {
      const char* stage = kStages[frame.reserved % (sizeof kStages / sizeof kStages[0])];
      const vh_string_view stage_view{frame.reserved & 0x100 ? nullptr : stage, std::strlen(stage)};
      if (vh_calibrator_add_frame(calibrator, stage_view, null_frame ? nullptr : &frame))
        velmo_fuzz::trace_refusal("calibrator frame", vh_calibrator_last_error(calibrator));
    }
  }
  if (calibrator) {
    if (engine_byte & kFit) {
      if (vh_calibrator_fit(calibrator) == VH_STATUS_OK)
        check_fit(calibrator);
      else
        velmo_fuzz::trace_refusal("fit", vh_calibrator_last_error(calibrator));
    }
    vh_calibrator_destroy(calibrator);
  }
  return 0;
}
