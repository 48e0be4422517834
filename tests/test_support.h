// Shared helpers of the test programs: a temporary folder removed on exit,
// file writing, a checked text replacement, an environment variable and a
// decimal-comma global locale set for one scope, the message of an expected
// exception, and the paths of the bundled hand.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <locale>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace velmo_test {

namespace fs = std::filesystem;

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// A fresh folder under VH_TEST_TMP (or the system temporary folder), removed
// with everything in it when the object goes out of scope.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("VH_TEST_TMP");
    fs::path root = base && *base ? fs::path(base) : fs::temp_directory_path();
    std::random_device rd;
    for (;;) {
      path_ = root / ("vh_" + std::to_string(rd()) + std::to_string(rd()));
      std::error_code ec;
      fs::create_directories(root, ec);
      if (fs::create_directory(path_, ec)) break;
    }
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

// Writes `text` to `path`, creating parent folders; returns the path.
inline fs::path write_file(const fs::path& path, const std::string& text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
  return path;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// `text` with the first `from` replaced by `to`; a test failure when `from`
// is not there, so that an edit of a fixture cannot silently miss.
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The message of the exception of type E that `f` throws; a test failure
// (and "") when it throws nothing.
template <typename E, typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "expected an exception";
  return {};
}

// The largest absolute difference between two vectors of the same length.
inline double largest_change(const std::vector<double>& a, const std::vector<double>& b) {
  double m = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

// Sets (or, with nullopt, unsets) an environment variable for one scope and
// restores its previous value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
      setenv(name_.c_str(), value->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Makes the global C++ locale one that writes and reads a decimal comma (and
// groups thousands with a point), as a host may set it, for one scope.
class ScopedCommaDecimal {
 public:
  ScopedCommaDecimal()
      : previous_(std::locale::global(std::locale(std::locale::classic(), new CommaDecimal))) {}
  ~ScopedCommaDecimal() { std::locale::global(previous_); }
  ScopedCommaDecimal(const ScopedCommaDecimal&) = delete;
  ScopedCommaDecimal& operator=(const ScopedCommaDecimal&) = delete;

 private:
  struct CommaDecimal : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
  };
  std::locale previous_;
};

// The bundled resource root and the test fixtures folder.
inline fs::path resources_dir() {
  return VH_RESOURCES_DIR;
}
inline fs::path fixtures_dir() {
  return VH_FIXTURES_DIR;
}

// The bundled dynamic OpenXR hand: its folder, its system configuration and
// the configuration that adds physics to it.
inline fs::path bundled_hand_dir() {
  return resources_dir() / "hands" / "dynamic_openxr_hand";
}
inline fs::path bundled_system_config() {
  return bundled_hand_dir() / "dynamic_openxr_hand_system.yaml";
}
inline fs::path bundled_physics_config() {
  return bundled_hand_dir() / "dynamic_openxr_hand_physics.yaml";
}

}  // namespace velmo_test
