#include "retargeting/targets.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "common/vec_math.h"
#include "retargeting/finger_table.h"
#include "retargeting/target_adjustments.h"

namespace velmo {

namespace {

namespace dn = diagnostic_names;

double flag(bool on) {
  return on ? 1.0 : 0.0;
}

// Every diagnostic a computation can write, as indices into the base,
// per-finger and feature tables below, in the order they are written.
constexpr const char* kBaseNames[] = {
    dn::kPipeline,
    dn::kHumanHandScale,
    dn::kPinchEnabled,
    dn::kPinchEpsilon2,
    dn::kPinchContactDistance,
    dn::kPinchThumbCompensationWeight,
    dn::kPinchFingerCompensationWeight,
    dn::kPinchThumbOrientationCompensationWeight,
    dn::kPinchFingerOrientationCompensationWeight,
    dn::kPinchClosestPartner,
    dn::kPinchStrongestPartner,
    dn::kPinchStrongestWeight,
    dn::kPinchClosestDistance,
    dn::kTripodPinchEnabled,
    dn::kTripodPinchWeight,
    dn::kOrientationEnabled,
    dn::kDynamicPalmZEnabled,
    dn::kDynamicThumbAdductionEnabled,
    dn::kSideTouchPlaneEnabled,
};
enum BaseSlot {
  kPipeline,
  kHumanHandScale,
  kPinchEnabled,
  kPinchEpsilon2,
  kPinchContactDistance,
  kPinchThumbCompensation,
  kPinchFingerCompensation,
  kPinchThumbOrientationCompensation,
  kPinchFingerOrientationCompensation,
  kPinchClosestPartner,
  kPinchStrongestPartner,
  kPinchStrongestWeight,
  kPinchClosestDistance,
  kTripodEnabled,
  kTripodWeight,
  kOrientationEnabled,
  kDynamicPalmEnabled,
  kThumbAdductionEnabled,
  kSideTouchEnabled,
  kBaseCount
};

constexpr const char* kFingerPrefixes[] = {
    dn::kShapeWeightPrefix,         dn::kPinchFingerCompensationWeightPrefix,
    dn::kPinchEpsilon2Prefix,       dn::kDynamicPalmZPrefix,
    dn::kDynamicPalmAngleDegPrefix, dn::kDynamicPalmExtraCurlAlphaPrefix,
    dn::kPinchWeightPrefix,         dn::kPinchDistancePrefix,
};
enum FingerSlot {
  kShapeWeight,
  kFingerCompensation,
  kFingerEpsilon2,
  kPalmZ,
  kPalmAngle,
  kPalmExtraCurl,
  kPinchWeight,
  kPinchDistance,
  kFingerSlotCount
};

constexpr const char* kFeatureNames[] = {
    dn::kThumbAdductionAlpha,
    dn::kThumbAdductionBiasX,
    dn::kThumbAdductionBiasY,
    dn::kThumbAdductionBiasZ,
    dn::kSideTouchPartner,
    dn::kSideTouchAlpha,
    dn::kSideTouchHumanDistance,
    dn::kSideTouchRobotDistance,
    dn::kSideTouchHumanThreshold,
    dn::kSideTouchMcpAngleDeg,
    dn::kSideTouchMcpTriggerAngleDeg,
    dn::kSideTouchAdjustmentX,
    dn::kSideTouchAdjustmentY,
    dn::kSideTouchAdjustmentZ,
};
enum FeatureSlot {
  kAdductionAlpha,
  kAdductionBiasX,
  kAdductionBiasY,
  kAdductionBiasZ,
  kTouchPartner,
  kTouchAlpha,
  kTouchHumanDistance,
  kTouchRobotDistance,
  kTouchHumanThreshold,
  kTouchMcpAngle,
  kTouchMcpTrigger,
  kTouchAdjustmentX,
  kTouchAdjustmentY,
  kTouchAdjustmentZ,
  kFeatureCount
};

static_assert(sizeof(kBaseNames) / sizeof(kBaseNames[0]) == kBaseCount);
static_assert(sizeof(kFingerPrefixes) / sizeof(kFingerPrefixes[0]) == kFingerSlotCount);
static_assert(sizeof(kFeatureNames) / sizeof(kFeatureNames[0]) == kFeatureCount);

// The sorted, distinct names of every diagnostic that a computation over one
// finger order can write, and the position of each write among them. Writing
// into those positions and inserting them in order builds the Diagnostics map
// without searching it; a name written twice (a finger named like a base
// entry's suffix) shares one position, so the later write wins.
struct DiagnosticLayout {
  std::vector<std::string> finger_order;                          // the order it was built for
  std::vector<std::string> names;                                 // sorted, distinct
  std::array<std::size_t, kBaseCount> base{};                     // position per base entry
  std::vector<std::array<std::size_t, kFingerSlotCount>> finger;  // per finger of the order
  std::array<std::size_t, kFeatureCount> feature{};               // position per feature entry
  std::vector<std::size_t> by_name;  // finger order indices sorted by finger name
};

DiagnosticLayout make_layout(const std::vector<std::string>& order) {
  DiagnosticLayout layout;
  layout.finger_order = order;
  for (const char* name : kBaseNames) layout.names.emplace_back(name);
  for (const std::string& f : order) {
    for (const char* prefix : kFingerPrefixes) layout.names.push_back(prefix + f);
  }
  for (const char* name : kFeatureNames) layout.names.emplace_back(name);
  std::sort(layout.names.begin(), layout.names.end());
  layout.names.erase(std::unique(layout.names.begin(), layout.names.end()), layout.names.end());

  const auto position = [&layout](const std::string& name) -> std::size_t {
    return std::lower_bound(layout.names.begin(), layout.names.end(), name) - layout.names.begin();
  };
  for (std::size_t i = 0; i < kBaseCount; ++i) layout.base[i] = position(kBaseNames[i]);
  layout.finger.resize(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    for (std::size_t i = 0; i < kFingerSlotCount; ++i) {
      layout.finger[k][i] = position(kFingerPrefixes[i] + order[k]);
    }
  }
  for (std::size_t i = 0; i < kFeatureCount; ++i) layout.feature[i] = position(kFeatureNames[i]);
  layout.by_name.resize(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) layout.by_name[k] = k;
  std::sort(layout.by_name.begin(), layout.by_name.end(),
            [&order](std::size_t a, std::size_t b) { return order[a] < order[b]; });
  return layout;
}

// The layout of the finger table's order is built once; any other order gets
// its own for the call.
const DiagnosticLayout& layout_for(const std::vector<std::string>& order,
                                   std::optional<DiagnosticLayout>& other) {
  static const DiagnosticLayout standard = make_layout(finger_table_order());
  if (order == standard.finger_order) return standard;
  other = make_layout(order);
  return *other;
}

// Values of one computation's diagnostics, by layout position; kept on the
// stack for the usual finger orders.
class DiagnosticValues {
 public:
  explicit DiagnosticValues(const DiagnosticLayout& layout) : layout_(layout) {
    const std::size_t n = layout.names.size();
    if (n > kInline) {
      heap_values_.resize(n);
      heap_present_.resize(n, 0);
      values_ = heap_values_.data();
      present_ = heap_present_.data();
    }
  }

  void set(std::size_t position, DiagnosticValue value) {
    values_[position] = std::move(value);
    present_[position] = 1;
  }
  void base(BaseSlot slot, DiagnosticValue value) { set(layout_.base[slot], std::move(value)); }
  void finger(std::size_t k, FingerSlot slot, double value) { set(layout_.finger[k][slot], value); }
  void feature(FeatureSlot slot, DiagnosticValue value) {
    set(layout_.feature[slot], std::move(value));
  }

  // Inserts in name order, each at the end of the map.
  void emit(Diagnostics& out) {
    for (std::size_t i = 0; i < layout_.names.size(); ++i) {
      if (present_[i]) out.emplace_hint(out.end(), layout_.names[i], std::move(values_[i]));
    }
  }

 private:
  static constexpr std::size_t kInline = 96;
  const DiagnosticLayout& layout_;
  std::array<DiagnosticValue, kInline> inline_values_;
  std::array<char, kInline> inline_present_{};
  std::vector<DiagnosticValue> heap_values_;
  std::vector<char> heap_present_;
  DiagnosticValue* values_ = inline_values_.data();
  char* present_ = inline_present_.data();
};

// Where one finger's entries sit in the TargetSet being built.
struct FingerEntries {
  const std::string* name = nullptr;
  Vec3* mapped = nullptr;
  Vec3* local = nullptr;
  const Mat3* rotation = nullptr;
  double* shape = nullptr;
  double* orientation = nullptr;
  std::optional<DynamicPalmZ> palm_z;
};

}  // namespace

Mat3 reorthonormalized_product(const Mat3& a, const Mat3& b) {
  const Mat3 p = mat3_mul(a, b);
  return frame_from_axes(mat3_column(p, 0), mat3_column(p, 2));
}

double pinch_distance_ramp(double d, double e1, double e2) {
  if (d < e2) return 0.0;
  if (d > e1) return d;
  return e1 * (d - e2) / std::max(e1 - e2, kGuard);
}

double pinch_logistic_weight(double d, double e1, double gain) {
  const double z = std::clamp((d - e1) * gain, -60.0, 60.0);
  return 1.0 / (1.0 + std::exp(z));
}

double apply_tripod_pinch(FingerMap<Vec3>& mapped_tips, const std::vector<std::string>& fingers,
                          double weight, int axis) {
  if (weight <= 0.0 || fingers.size() != 2) return 0.0;
  const auto thumb = mapped_tips.find("thumb");
  const auto f0 = mapped_tips.find(fingers[0]);
  const auto f1 = mapped_tips.find(fingers[1]);
  if (thumb == mapped_tips.end() || f0 == mapped_tips.end() || f1 == mapped_tips.end()) {
    return 0.0;
  }
  const Vec3 a = f0->second;
  const Vec3 b = f1->second;
  const Vec3 mid = vec3_scale(vec3_add(a, b), 0.5);
  // Each finger closes in on the other across the axis but keeps its own
  // place along it.
  Vec3 t0 = mid;
  vec3_at(t0, axis) = vec3_at(a, axis);
  Vec3 t1 = mid;
  vec3_at(t1, axis) = vec3_at(b, axis);
  const double x = std::clamp(weight, 0.0, 1.0);
  f0->second = vec3_add(vec3_scale(t0, x), vec3_scale(a, 1.0 - x));
  f1->second = vec3_add(vec3_scale(t1, x), vec3_scale(b, 1.0 - x));
  thumb->second = vec3_add(vec3_scale(thumb->second, 1.0 - x), vec3_scale(mid, x));
  return x;
}

TargetSet compute_targets(const HandFrame& frame, const Vec3& palm_position,
                          const TipMapping& mapping, const Mat3& palm_rotation) {
  const std::vector<std::string>& order = mapping.finger_order;
  const Mat3& base = mapping.input_base_rotation_offset;
  const Mat3& rot = mapping.rotation_matrix;
  const double scale = mapping.human_hand_scale;
  const PinchModelConfig& pinch = mapping.pinch_model;

  TargetSet out;
  out.source = frame.source;
  out.timestamp = frame.timestamp;
  out.palm_position = palm_position;
  out.palm_rotation = palm_rotation;

  std::optional<DiagnosticLayout> other_layout;
  const DiagnosticLayout& layout = layout_for(order, other_layout);

  // The per-finger maps are filled in name order, each entry at the end.
  // Human tip points (after the base rotation offset) are the frame of the
  // MCP geometry; they stay as they are while the mapped tips change below.
  FingerMap<Vec3> human;
  std::vector<FingerEntries> fingers(order.size());
  for (const std::size_t k : layout.by_name) {
    const std::string& f = order[k];
    const Pose& tip = frame.local_tips.at(f);
    const Vec3 point =
        vec3_add(tip.position, mat3_mul_vec(tip.rotation, mapping.input_tip_offset_local.at(f)));
    const Vec3 h = mat3_mul_vec(base, point);
    human.emplace_hint(human.end(), f, h);
    const Mat3 human_rotation =
        mat3_mul(mat3_mul(base, tip.rotation), mapping.input_tip_rotation_offset_local.at(f));
    FingerEntries& e = fingers[k];
    e.name = &f;
    e.rotation = &out.local_rotations
                      .emplace_hint(out.local_rotations.end(), f,
                                    reorthonormalized_product(rot, human_rotation))
                      ->second;
    e.mapped =
        &out.mapped_tips.emplace_hint(out.mapped_tips.end(), f, mat3_mul_vec(rot, h))->second;
  }

  double tripod_weight = 0.0;
  const TripodPinchConfig& tripod = mapping.tripod_pinch;
  if (tripod.enabled && tripod.fingers.size() == 2) {
    double w = 1.0;
    const Vec3* thumb = find_finger(out.mapped_tips, "thumb");
    for (const std::string& f : tripod.fingers) {
      const Vec3* tip = find_finger(out.mapped_tips, f);
      if (thumb == nullptr || tip == nullptr) continue;  // the blend below declines then
      const double lw = pinch_logistic_weight(vec3_norm(vec3_sub(*tip, *thumb)), pinch.epsilon1_m,
                                              pinch.switch_gain);
      if (lw < w) w = lw;
    }
    tripod_weight = apply_tripod_pinch(out.mapped_tips, tripod.fingers, w, tripod.alignment_axis);
  }

  for (const std::size_t k : layout.by_name) {
    FingerEntries& e = fingers[k];
    Vec3 offset = mapping.palm_offset_local;
    e.palm_z = dynamic_palm_z(*e.name, human, mapping);
    if (e.palm_z) offset.z = e.palm_z->z;
    e.local = &out.local_positions
                   .emplace_hint(out.local_positions.end(), *e.name,
                                 vec3_add(offset, vec3_scale(*e.mapped, scale)))
                   ->second;
  }

  const std::optional<ThumbAdductionBias> adduction = dynamic_thumb_adduction(human, mapping);
  if (adduction) {
    Vec3& thumb = out.local_positions.at("thumb");
    thumb = vec3_add(thumb, adduction->bias);
  }

  const std::optional<SideTouchAdjustment> side_touch =
      side_touch_adjustment(human, out.local_positions, mapping);
  if (side_touch) {
    Vec3& thumb = out.local_positions.at("thumb");
    thumb = vec3_add(thumb, side_touch->adjustment);
  }

  for (const std::size_t k : layout.by_name) {
    FingerEntries& e = fingers[k];
    e.shape = &out.shape_weights.emplace_hint(out.shape_weights.end(), *e.name, 1.0)->second;
    e.orientation =
        &out.orientation_weights.emplace_hint(out.orientation_weights.end(), *e.name, 1.0)->second;
  }

  const std::string* closest_partner = nullptr;
  const std::string* strongest_partner = nullptr;
  double closest_distance = std::numeric_limits<double>::infinity();
  double strongest_weight = 0.0;
  if (pinch.enabled) {
    const Vec3 thumb = out.mapped_tips.at("thumb");
    double& thumb_shape = out.shape_weights.at("thumb");
    double& thumb_orientation = out.orientation_weights.at("thumb");
    for (const std::string& f : pinch.candidate_fingers) {
      if (f == "thumb") continue;
      const Vec3* tip = find_finger(out.mapped_tips, f);
      if (tip == nullptr) continue;  // not in the finger order
      const Vec3 v = vec3_sub(*tip, thumb);
      const double d = vec3_norm(v);
      const Vec3 direction = d <= kGuard ? Vec3{} : vec3_scale(v, 1.0 / d);
      if (closest_distance > d) {
        closest_distance = d;
        closest_partner = &f;
      }
      const double* e2_override = find_finger(pinch.epsilon2_m_by_finger, f);
      const double e2 = e2_override != nullptr ? *e2_override : pinch.epsilon2_m;
      const double length =
          std::max(pinch.contact_distance_m, pinch_distance_ramp(d, pinch.epsilon1_m, e2));
      out.pinch_vectors[f] = vec3_scale(direction, length * scale);
      const double w = pinch_logistic_weight(d, pinch.epsilon1_m, pinch.switch_gain);
      out.pinch_weights[f] = w;

      const double* k_override = find_finger(pinch.finger_compensation_weight_by_finger, f);
      const double k = k_override != nullptr ? *k_override : pinch.finger_compensation_weight;
      out.shape_weights.at(f) = std::max(0.0, 1.0 - k * w);
      const double thumb_shape_here = std::max(0.0, 1.0 - pinch.thumb_compensation_weight * w);
      if (thumb_shape_here < thumb_shape) thumb_shape = thumb_shape_here;

      out.orientation_weights.at(f) =
          std::max(0.0, 1.0 - pinch.finger_orientation_compensation_weight * w);
      const double thumb_orientation_here =
          std::max(0.0, 1.0 - pinch.thumb_orientation_compensation_weight * w);
      if (thumb_orientation_here < thumb_orientation) thumb_orientation = thumb_orientation_here;

      if (w > strongest_weight) {
        strongest_weight = w;
        strongest_partner = &f;
      }
    }
  }

  for (const std::size_t k : layout.by_name) {
    const FingerEntries& e = fingers[k];
    out.world_positions.emplace_hint(out.world_positions.end(), *e.name,
                                     transform_point(*e.local, palm_position, palm_rotation));
    out.world_rotations.emplace_hint(out.world_rotations.end(), *e.name,
                                     mat3_mul(palm_rotation, *e.rotation));
  }

  DiagnosticValues diag(layout);
  diag.base(kPipeline, std::string("pinocchio_generic_retargeting"));
  diag.base(kHumanHandScale, scale);
  diag.base(kPinchEnabled, flag(pinch.enabled));
  diag.base(kPinchEpsilon2, pinch.epsilon2_m);
  diag.base(kPinchContactDistance, pinch.contact_distance_m);
  diag.base(kPinchThumbCompensation, pinch.thumb_compensation_weight);
  diag.base(kPinchFingerCompensation, pinch.finger_compensation_weight);
  diag.base(kPinchThumbOrientationCompensation, pinch.thumb_orientation_compensation_weight);
  diag.base(kPinchFingerOrientationCompensation, pinch.finger_orientation_compensation_weight);
  diag.base(kPinchClosestPartner, closest_partner != nullptr ? *closest_partner : std::string());
  diag.base(kPinchStrongestPartner,
            strongest_partner != nullptr ? *strongest_partner : std::string());
  diag.base(kPinchStrongestWeight, strongest_weight);
  diag.base(kPinchClosestDistance, std::isinf(closest_distance) ? -1.0 : closest_distance);
  diag.base(kTripodEnabled, flag(tripod.enabled));
  diag.base(kTripodWeight, tripod_weight);
  diag.base(kOrientationEnabled, flag(!frame.local_tips.empty()));
  diag.base(kDynamicPalmEnabled, flag(mapping.dynamic_palm_offset_by_finger_plane.enabled));
  diag.base(kThumbAdductionEnabled, flag(mapping.dynamic_thumb_adduction_offset.enabled));
  diag.base(kSideTouchEnabled, flag(mapping.side_touch_plane_constraint.enabled));

  const Vec3& thumb_mapped = out.mapped_tips.at("thumb");
  for (std::size_t k = 0; k < order.size(); ++k) {
    const FingerEntries& e = fingers[k];
    const std::string& f = *e.name;
    diag.finger(k, kShapeWeight, *e.shape);
    const double* k_override = find_finger(pinch.finger_compensation_weight_by_finger, f);
    diag.finger(k, kFingerCompensation,
                k_override != nullptr ? *k_override : pinch.finger_compensation_weight);
    const double* e2_override = find_finger(pinch.epsilon2_m_by_finger, f);
    diag.finger(k, kFingerEpsilon2, e2_override != nullptr ? *e2_override : pinch.epsilon2_m);
    if (e.palm_z) {
      diag.finger(k, kPalmZ, e.palm_z->z);
      diag.finger(k, kPalmAngle, e.palm_z->angle_deg);
      diag.finger(k, kPalmExtraCurl, e.palm_z->extra_curl_alpha);
    }
    if (const double* w = find_finger(out.pinch_weights, f)) {
      diag.finger(k, kPinchWeight, *w);
      diag.finger(k, kPinchDistance, vec3_norm(vec3_sub(*e.mapped, thumb_mapped)));
    }
  }

  if (adduction) {
    diag.feature(kAdductionAlpha, adduction->alpha);
    diag.feature(kAdductionBiasX, adduction->bias.x);
    diag.feature(kAdductionBiasY, adduction->bias.y);
    diag.feature(kAdductionBiasZ, adduction->bias.z);
  }
  if (side_touch) {
    diag.feature(kTouchPartner, side_touch->partner);
    diag.feature(kTouchAlpha, side_touch->alpha);
    diag.feature(kTouchHumanDistance, side_touch->human_distance_m);
    diag.feature(kTouchRobotDistance, side_touch->robot_distance_m);
    diag.feature(kTouchHumanThreshold, side_touch->human_threshold_m);
    diag.feature(kTouchMcpAngle, side_touch->mcp_angle_deg);
    diag.feature(kTouchMcpTrigger, mapping.side_touch_plane_constraint.mcp_trigger_angle_deg);
    diag.feature(kTouchAdjustmentX, side_touch->adjustment.x);
    diag.feature(kTouchAdjustmentY, side_touch->adjustment.y);
    diag.feature(kTouchAdjustmentZ, side_touch->adjustment.z);
  }
  diag.emit(out.diagnostics);

  out.named_points.emplace(kRobotPalmOrigin, palm_position);
  out.named_points.emplace(
      kHumanPalmOrigin, transform_point(mapping.palm_offset_local, palm_position, palm_rotation));
  out.named_point_weights.emplace(kRobotPalmOrigin, 1.0);
  out.named_point_weights.emplace(kHumanPalmOrigin, 1.0);
  return out;
}

}  // namespace velmo
