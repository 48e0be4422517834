#include "physics/generated_file.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <system_error>

namespace velmo {

namespace {

// Publication and removal of generated files in this process take turns, so
// that no thread's file lands between another's check and its removal. (For
// another process that window stays, a few microseconds wide.)
std::mutex& generated_file_mutex() {
  static std::mutex mutex;
  return mutex;
}

// 128 random bits; the counter keeps two calls apart even where
// std::random_device is a fixed sequence.
std::string random_token() {
  static std::atomic<std::uint64_t> calls{0};
  std::random_device device;
  std::uint64_t high = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  std::uint64_t low = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  low ^= calls.fetch_add(1) * 0x9e3779b97f4a7c15ull;
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(high),
                static_cast<unsigned long long>(low));
  return text;
}

// Whether the file at `path` ends with `mark`.
bool ends_with_mark(const std::filesystem::path& path, const std::string& mark) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  const auto length = static_cast<std::streamoff>(mark.size());
  if (size < length) return false;
  std::string tail(mark.size(), '\0');
  in.seekg(size - length);
  return static_cast<bool>(in.read(tail.data(), length)) && tail == mark;
}

}  // namespace

GeneratedFileIdentity new_generated_file_identity() {
  return {"\n<!-- generated for one simulation: " + random_token() + " -->\n"};
}

void publish_generated_file(const std::filesystem::path& staged,
                            const std::filesystem::path& final_path,
                            const CacheFileMessages& messages) {
  const std::lock_guard<std::mutex> lock(generated_file_mutex());
  publish_staged_cache_file(staged, final_path, messages);
}

bool remove_generated_file(const std::filesystem::path& path,
                           const GeneratedFileIdentity& identity) noexcept {
  if (path.empty() || identity.mark.empty()) return false;
  try {
    const std::lock_guard<std::mutex> lock(generated_file_mutex());
    if (!ends_with_mark(path, identity.mark)) return false;
    std::error_code ec;
    return std::filesystem::remove(path, ec);
  } catch (...) {
    return false;  // a lock or stream failure: the file stays, as for any removal error
  }
}

}  // namespace velmo
