/*
 * Writes a cache file in two steps, so that the final name is given only to completely written
 * text. Staging writes a new, uniquely named file in the destination's folder, and publishing
 * renames it to the final name; sharing the folder avoids a move between file systems. Failures
 * throw with the caller's message texts, after removing the temporary file if one was created. A
 * caller that stages without publishing has to deal with the staged file itself.
 */
#include "hand_model/cache_file.h"

#include <fcntl.h>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

namespace velmo {

namespace fs = std::filesystem;

namespace {

// Creates `path` for writing only when no file of that name exists, so two
// writers never share a temporary file. Returns -1 with errno set otherwise.
int create_exclusive(const fs::path& path) {
#ifdef _WIN32
  // Binary mode keeps Windows from turning each line feed into two characters.
  return ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  // O_CLOEXEC keeps the descriptor from being inherited by a program started meanwhile.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
#endif
}

bool write_all(int fd, std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
#ifdef _WIN32
    // _write returns its count as an int, so pieces stop at 1 GiB to keep it representable: 2.5
    // GiB goes out as 1, 1 and 0.5.
    const unsigned chunk = left > (1u << 30) ? (1u << 30) : static_cast<unsigned>(left);
    const int n = ::_write(fd, p, chunk);
#else
    const ssize_t n = ::write(fd, p, left);
#endif
    if (n < 0) {
      // A signal arrived before anything was written, so the same piece is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take less than it was offered: after 4 of 10 bytes the loop goes on with the
    // remaining 6.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

bool close_file(int fd) {
#ifdef _WIN32
  return ::_close(fd) == 0;
#else
  return ::close(fd) == 0;
#endif
}

void remove_quietly(const fs::path& path) {
  // With an error_code a failed removal doesn't throw and so can't replace the error the caller is
  // about to report.
  std::error_code ec;
  fs::remove(path, ec);
}

std::string temporary_name(const fs::path& final_path, long long attempt) {
  const long long now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
  // For "x.bin", attempt 0 gives "x.bin.tmp-" plus the clock reading, and attempt 2 adds "-2". The
  // clock is read again each time.
  std::string name = final_path.filename().string() + ".tmp-" + std::to_string(now);
  if (attempt > 0) name += "-" + std::to_string(attempt);
  return name;
}

}  // namespace

fs::path stage_cache_file(const fs::path& final_path, std::string_view text,
                          const CacheFileMessages& messages) {
  const fs::path folder = final_path.parent_path();
  fs::path temporary;
  int fd = -1;
  // Another process may hold the same clock reading; a taken name is skipped.
  for (long long attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = folder / temporary_name(final_path, attempt);
    fd = create_exclusive(temporary);
    // Only a taken name is worth another attempt; a missing folder or denied access would fail the
    // same way again.
    if (fd < 0 && errno != EEXIST) break;
  }
  const auto named = [&](const fs::path& temp) {
    return (messages.name_temporary ? temp : final_path).string();
  };
  if (fd < 0) throw std::runtime_error(messages.open + named(temporary));

  const bool written = write_all(fd, text);
  // close_file stands first so that the descriptor is closed even after a failed write. Its result
  // counts because some file systems report a write error only on closing.
  if (!close_file(fd) || !written) {
    remove_quietly(temporary);
    throw std::runtime_error(messages.write + named(temporary));
  }
  return temporary;
}

void publish_staged_cache_file(const fs::path& staged, const fs::path& final_path,
                               const CacheFileMessages& messages) {
  std::error_code ec;
  fs::rename(staged, final_path, ec);
  if (!ec) return;
  // A platform that will not replace an existing file: make room and retry.
  remove_quietly(final_path);
  ec.clear();
  fs::rename(staged, final_path, ec);
  if (ec) {
    // Each attempt uses a fresh name, so files left here would pile up in the folder.
    remove_quietly(staged);
    throw std::runtime_error(messages.publish + final_path.string());
  }
}

void publish_cache_file(const fs::path& final_path, std::string_view text,
                        const CacheFileMessages& messages) {
  // Staging finishes or throws before publishing begins, so a failed write leaves an existing
  // final file untouched.
  publish_staged_cache_file(stage_cache_file(final_path, text, messages), final_path, messages);
}

}  // namespace velmo
