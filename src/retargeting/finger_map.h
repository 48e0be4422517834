// Per-finger containers of the retargeting.
#pragma once

#include <map>
#include <string>

namespace velmo {

// Per-finger data keyed by finger name ("thumb", "first", "middle", "ring",
// "little"). Ordered by name, so iterating it does not follow the finger
// order: walk the finger order and look each finger up instead. A missing
// finger read with `.at()` raises std::out_of_range.
template <typename T>
using FingerMap = std::map<std::string, T>;

// The finger's entry, or null when the map has none: for the maps that hold
// only some fingers.
template <typename T>
const T* find_finger(const FingerMap<T>& map, const std::string& finger) {
  const auto it = map.find(finger);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace velmo
