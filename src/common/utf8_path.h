// Paths from and to UTF-8 texts. Configuration files, loader keys and the
// texts a host passes in are UTF-8; std::filesystem::path(std::string) reads
// its text in the process code page on Windows, which would turn any
// non-ASCII name into another one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velmo {

// A UTF-8 path text as a native path. On Windows the conversion may throw
// for a text that is not UTF-8.
inline std::filesystem::path path_from_utf8(std::string_view text) {
#if defined(_WIN32)
  return std::filesystem::u8path(text.begin(), text.end());
#else
  return std::filesystem::path(std::string(text));
#endif
}

// The UTF-8 text of a path, in its native form.
inline std::string path_to_utf8(const std::filesystem::path& path) {
  return path.u8string();
}

}  // namespace velmo
