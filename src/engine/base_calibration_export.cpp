// vh_fit_base_calibration: the base calibration fit on observations the host
// gathered itself. Stateless: convert, fit, write.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "calibration/base_calibration.h"
#include "engine/c_interface_frame.h"
#include "engine/caller_structures.h"
#include "velmo_hand.h"

namespace velmo {

namespace {

constexpr std::uint32_t kOptionsSize = sizeof(vh_base_calibration_options);
constexpr std::uint32_t kResultSize = sizeof(vh_calibration_result);

Vec3 vec3_from(const double (&v)[3]) {
  return {v[0], v[1], v[2]};
}

Mat3 mat3_from(const double (&m)[9]) {
  Mat3 r;
  for (int i = 0; i < 9; ++i) r.m[i] = m[i];
  return r;
}

}  // namespace

}  // namespace velmo

extern "C" VH_API vh_status vh_fit_base_calibration(
    const vh_base_calibration_options* options, const vh_base_calibration_observation* observations,
    uint64_t observation_count, vh_calibration_result* result) {
  using namespace velmo;
  return guard_export(kUnknownCalibrationException, [&]() -> vh_status {
    if (!options || !observations || !result || observation_count == 0)
      return set_last_error(VH_STATUS_INVALID_ARGUMENT,
                            "calibration options, observations, and output are required");
    // Both sizes before either version.
    if (options->struct_size < kOptionsSize || result->struct_size < kResultSize)
      return set_last_error(VH_STATUS_INVALID_ARGUMENT, "calibration struct_size is invalid");
    if (options->abi_version != VH_ABI_VERSION_MAJOR || result->abi_version != VH_ABI_VERSION_MAJOR)
      return set_last_error(VH_STATUS_ABI_VERSION_MISMATCH,
                            "calibration ABI version does not match");

    std::vector<BaseCalibrationObservation> records;
    records.reserve(static_cast<std::size_t>(observation_count));
    for (uint64_t i = 0; i < observation_count; ++i) {
      const vh_base_calibration_observation& o = observations[i];
      BaseCalibrationObservation record;
      record.tip_position = vec3_from(o.tip_position);
      record.tip_rotation = mat3_from(o.tip_rotation);
      record.local_tip_point = vec3_from(o.local_tip_point);
      record.target_point = vec3_from(o.target_point);
      record.weight = o.weight;
      records.push_back(record);
    }
    // The fixed scale is taken as given, not-a-number included.
    const std::optional<double> fixed_scale =
        options->use_fixed_scale != 0 ? std::optional<double>(options->fixed_scale) : std::nullopt;
    const BaseCalibrationFit fit = fit_base_calibration(records, mat3_from(options->transform),
                                                        options->scale_bias, fixed_scale);

    *result = calibration_result_to_caller(fit.fitted_scale, fit.scale_used, fit.offset);
    clear_last_error();
    return VH_STATUS_OK;
  });
}
