#include "config/user_cache.h"

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config_access.h"
#include "config/config_test_helpers.h"
#include "config/resource_root.h"
#include "test_support.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using velmo_test::config_from;
using velmo_test::error_of;
using velmo_test::ScopedEnv;
using velmo_test::TempDir;
using velmo_test::write_file;

const fs::path kCacheTail = fs::path("glove") / "algorithms" / "cache" / "dynamic_openxr_hand";

TEST(UserCacheDir, VelmoHomeWinsAndHomeIsNotRead) {
  TempDir tmp;
  ScopedEnv velmo_home("VELMO_HOME", (tmp / "vh").string());
  ScopedEnv home("HOME", std::nullopt);
  const fs::path dir = dynamic_hand_cache_dir();
  EXPECT_EQ(dir, tmp / "vh" / kCacheTail);
  EXPECT_TRUE(fs::is_directory(dir));
  write_file(dir / "keep.txt", "x");
  EXPECT_EQ(dynamic_hand_cache_dir(), dir);  // a second call changes nothing
  EXPECT_TRUE(fs::exists(dir / "keep.txt"));
}

TEST(UserCacheDir, FallsBackToHome) {
  TempDir tmp;
  for (const std::optional<std::string>& velmo :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv velmo_home("VELMO_HOME", velmo);
    ScopedEnv home("HOME", tmp.path().string());
    const fs::path dir = dynamic_hand_cache_dir();
    EXPECT_EQ(dir, tmp / ".velmo" / kCacheTail);
    EXPECT_TRUE(fs::is_directory(dir));
  }
}

TEST(UserCacheDir, Errors) {
  TempDir tmp;
  {
    ScopedEnv velmo_home("VELMO_HOME", "cache");
    ScopedEnv home("HOME", tmp.path().string());
    EXPECT_EQ(error_of<std::runtime_error>([] { dynamic_hand_cache_dir(); }),
              "VELMO_HOME must be an absolute path");
  }
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv velmo_home("VELMO_HOME", std::nullopt);
    ScopedEnv home("HOME", value);
    EXPECT_EQ(error_of<std::runtime_error>([] { dynamic_hand_cache_dir(); }),
              "HOME is not set; cannot resolve VELMO_HOME");
  }
  write_file(tmp / "file", "not a folder");
  ScopedEnv velmo_home("VELMO_HOME", (tmp / "file").string());
  EXPECT_THAT(error_of<fs::filesystem_error>([] { dynamic_hand_cache_dir(); }),
              HasSubstr("create_directories"));
}

TEST(UserCacheStem, FromTheConfiguration) {
  EXPECT_EQ(dynamic_hand_cache_stem(config_from("a: 1\n")), "default");
  EXPECT_EQ(dynamic_hand_cache_stem(config_from("__bone_config_stem__: ''\n")), "default");
  EXPECT_EQ(dynamic_hand_cache_stem(config_from("__bone_config_stem__: ~\n")), "null");
  EXPECT_EQ(dynamic_hand_cache_stem(config_from("__bone_config_stem__: wearer.v2\n")), "wearer.v2");

  TempDir tmp;
  const fs::path hand = write_file(tmp / "hand.yaml", "k: 1\n");
  const fs::path bone = write_file(tmp / "wearer_01.yaml", "left: {}\n");
  EXPECT_EQ(dynamic_hand_cache_stem(load_config(hand, bone, "left")), "wearer_01");
}

TEST(UserCacheStem, NeverLeavesTheCacheFolder) {
  // A configuration file may set the stem key itself; the stem becomes part
  // of a path that is written and removed.
  for (const char* stem : {"../evil", "a/b", "/abs", "..", ".", "x/"}) {
    Config cfg = config_from("{}");
    config_set_string(cfg, "__bone_config_stem__", stem);
    EXPECT_EQ(error_of<std::runtime_error>([&] { dynamic_hand_cache_stem(cfg); }),
              std::string("Cache file stem must be a plain file name: ") + stem);
  }
  EXPECT_THROW(check_cache_file_stem(""), std::runtime_error);
  EXPECT_THROW(check_cache_file_stem(std::string("a\0b", 3)), std::runtime_error);
  EXPECT_NO_THROW(check_cache_file_stem("..a"));
  EXPECT_NO_THROW(check_cache_file_stem(".hidden"));
}

// The only test that touches the process-wide root, so its start state is
// the library's.
TEST(SdkResourceRoot, LastSetWinsAndConcurrentUseIsSafe) {
  EXPECT_TRUE(sdk_resource_root().empty());
  set_sdk_resource_root("/roots/a");
  set_sdk_resource_root("/roots/b");
  EXPECT_EQ(sdk_resource_root(), fs::path("/roots/b"));

  const fs::path long_a = "/roots/" + std::string(200, 'a');
  const fs::path long_b = "/roots/" + std::string(300, 'b');
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) set_sdk_resource_root(i % 2 ? long_a : long_b);
    stop = true;
  });
  int torn = 0;
  while (!stop) {
    const fs::path seen = sdk_resource_root();
    if (seen != long_a && seen != long_b && seen != fs::path("/roots/b")) ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(sdk_resource_root(), long_a);
}

}  // namespace
}  // namespace velmo
