// Paths that a host passes in as text, and paths handed back as text.
// Resource roots and configuration paths arrive as UTF-8; a bone_config path
// arrives in the platform's narrow native encoding.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velmo {

// True when a path text holds a NUL byte. The file system reads a path only
// up to its first NUL, so such a text would open a path other than the one
// passed in: the exports refuse it.
inline bool has_nul_byte(std::string_view text) noexcept {
  return text.find('\0') != std::string_view::npos;
}

// A UTF-8 path text as a native path. On Windows the conversion may throw
// for a text that is not UTF-8.
inline std::filesystem::path path_from_utf8(std::string_view text) {
#if defined(_WIN32)
  return std::filesystem::u8path(text.begin(), text.end());
#else
  return std::filesystem::path(std::string(text));
#endif
}

// A path text in the platform's narrow native encoding (the process code
// page on Windows, bytes elsewhere).
inline std::filesystem::path path_from_native_narrow(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

// The UTF-8 text of a path, in its native form.
inline std::string path_to_utf8(const std::filesystem::path& path) {
  return path.u8string();
}

}  // namespace velmo
