// Paths that a host passes in as text, and paths handed back as text.
// Resource roots and configuration paths arrive as UTF-8 (path_from_utf8 of
// common/utf8_path.h); a bone_config path arrives in the platform's narrow
// native encoding.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/utf8_path.h"

namespace velmo {

// True when a path text holds a NUL byte. The file system reads a path only
// up to its first NUL, so such a text would open a path other than the one
// passed in: the exports refuse it.
inline bool has_nul_byte(std::string_view text) noexcept {
  return text.find('\0') != std::string_view::npos;
}

// A path text in the platform's narrow native encoding (the process code
// page on Windows, bytes elsewhere).
inline std::filesystem::path path_from_native_narrow(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

}  // namespace velmo
