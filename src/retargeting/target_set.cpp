/*
 * Reads one diagnostic as text through a const lookup, so asking never adds an entry.
 */
#include "retargeting/target_set.h"

namespace velmo {

std::string diagnostic_text(const Diagnostics& diagnostics, const std::string& name) {
  const auto it = diagnostics.find(name);
  if (it == diagnostics.end()) return {};
  if (const auto* text = std::get_if<std::string>(&it->second)) return *text;
  return {};
}

}  // namespace velmo
