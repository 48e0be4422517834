// Shared pieces of the fuzz targets: a private scratch folder for the whole
// process (HOME and VELMO_HOME point into it, so nothing reaches the user's
// home), a reader that takes typed values off the fuzz input, and a check
// that stops the run when an invariant breaks.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace velmo_fuzz {

namespace fs = std::filesystem;

// A folder under TMPDIR (or /tmp) made once per process, with HOME and
// VELMO_HOME set into it; removed when the process exits normally. A crash
// leaves it behind for inspection.
class ScratchDir {
 public:
  explicit ScratchDir(const char* name) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vh_fuzz_" + name + "_XXXXXX";
    if (!mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = pattern;
    fs::create_directories(path_ / "home");
    fs::create_directories(path_ / "velmo_home");
    setenv("HOME", (path_ / "home").c_str(), 1);
    setenv("VELMO_HOME", (path_ / "velmo_home").c_str(), 1);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A broken invariant is a finding: report it and abort, so that libFuzzer
// keeps the input.
[[noreturn]] inline void invariant_failed(const char* what, const std::string& detail) {
  std::fprintf(stderr, "fuzz invariant failed: %s: %s\n", what, detail.c_str());
  std::abort();
}

// With VH_FUZZ_TRACE set, prints why the library refused an input: to check
// that a seed reaches as far as it should, or to triage a new corpus entry.
inline void trace_refusal(const char* what, const char* message) {
  static const bool enabled = std::getenv("VH_FUZZ_TRACE") != nullptr;
  if (enabled) std::fprintf(stderr, "refused (%s): %s\n", what, message);
}

// Takes fixed-size values off the front of the input; past the end it gives
// zeros, so every input has a meaning.
class InputReader {
 public:
  InputReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  template <typename T>
  T take() {
    T value{};
    const std::size_t n = std::min(sizeof(T), size_ - pos_);
    if (n) std::memcpy(&value, data_ + pos_, n);
    pos_ += n;
    return value;
  }
  // Copies up to `n` bytes into `out` (the rest of `out` stays as it was);
  // returns how many were copied.
  std::size_t take_bytes(void* out, std::size_t n) {
    const std::size_t k = std::min(n, size_ - pos_);
    if (k) std::memcpy(out, data_ + pos_, k);
    pos_ += k;
    return k;
  }
  std::size_t remaining() const { return size_ - pos_; }
  const std::uint8_t* here() const { return data_ + pos_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace velmo_fuzz
