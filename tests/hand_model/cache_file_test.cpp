/*
 * Exercises publish_cache_file on real folders: a successful call must leave exactly the given
 * bytes under the final name with nothing beside it, and a failed one must report its stage and
 * path. The messages object supplies the prefix for each stage, and its last flag makes an open
 * failure name the temporary file.
 */
#include "hand_model/cache_file.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"

namespace velmo {
namespace {

using velmo_test::read_file;
using velmo_test::TempDir;
using velmo_test::write_file;
namespace fs = std::filesystem;

const CacheFileMessages kMessages{"open: ", "write: ", "publish: ", false};

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

// Returns the error text, or an empty string when publishing succeeds; other exception types
// escape and fail the test.
std::string publish_error(const fs::path& final_path, const CacheFileMessages& messages) {
  try {
    publish_cache_file(final_path, "text", messages);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(CacheFile, PublishesBytesAndReplacesLeavingNoTemporary) {
  TempDir dir;
  const fs::path final_path = dir / "default_right.urdf";
  // The explicit length of 20 keeps the bytes after the embedded NUL, where a plain literal would
  // end the string.
  const std::string first("line\r\nwith a \0 byte\n", 20);
  publish_cache_file(final_path, first, kMessages);
  EXPECT_EQ(read_file(final_path), first);
  publish_cache_file(final_path, "second", kMessages);
  EXPECT_EQ(read_file(final_path), "second");
  publish_cache_file(final_path, "", kMessages);
  EXPECT_EQ(read_file(final_path), "");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"default_right.urdf"});
}

TEST(CacheFile, FailuresNameTheirPathAndLeaveNothing) {
  TempDir dir;
  // No folder to create the temporary file in.
  const fs::path nowhere = dir / "missing/default_right.urdf";
  EXPECT_EQ(publish_error(nowhere, kMessages), "open: " + nowhere.string());
  const std::string with_temp = publish_error(nowhere, {"open: ", "write: ", "publish: ", true});
  // rfind from position 0 can only match at the start, so this tests a prefix and leaves the
  // temporary suffix open.
  EXPECT_EQ(with_temp.rfind("open: " + nowhere.string() + ".tmp-", 0), 0u) << with_temp;

  // A non-empty folder in the final file's place can be neither replaced nor removed.
  const fs::path blocked = dir / "default_left.xml";
  write_file(blocked / "keep", "kept");
  EXPECT_EQ(publish_error(blocked, kMessages), "publish: " + blocked.string());
  EXPECT_EQ(read_file(blocked / "keep"), "kept");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"default_left.xml"});
}

}  // namespace
}  // namespace velmo
