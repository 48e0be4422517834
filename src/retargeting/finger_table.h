// The finger table: the five finger names in their fixed order. A finger's
// index is its slot in every five-element array of the C interface and its
// bit (1 << index) in every finger mask. Header-only, because the
// retargeting and the calibration below the engine use it too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmo {

inline constexpr std::size_t kFingerCount = 5;

inline constexpr std::array<std::string_view, kFingerCount> kFingerNames{"thumb", "first", "middle",
                                                                         "ring", "little"};

// Slot of "thumb", the one finger every finger order must hold.
inline constexpr std::size_t kThumbIndex = 0;

// Index 0 to 4 of a finger name, by exact, case-sensitive comparison. A name
// outside the table raises std::runtime_error.
inline std::size_t finger_index(std::string_view name) {
  for (std::size_t i = 0; i < kFingerCount; ++i) {
    if (kFingerNames[i] == name) return i;
  }
  throw std::runtime_error("retargeting.finger_order contains unsupported finger: " +
                           std::string(name));
}

// Mask bit of finger slot `index`.
inline constexpr std::uint32_t finger_bit(std::size_t index) {
  return std::uint32_t{1} << index;
}

}  // namespace velmo
