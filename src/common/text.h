// Text predicates shared by the name lookups of several subsystems.
#pragma once

#include <string_view>

namespace velmo {

inline bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

inline bool ends_with(std::string_view text, char c) {
  return !text.empty() && text.back() == c;
}

}  // namespace velmo
