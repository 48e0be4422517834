/*
 * Runs the MuJoCo model search against throwaway folder trees and checks which file it picks and
 * how it fails. A SearchTree supplies the engine configuration in folder D, put() drops model
 * files around it, and found() runs the search for the right side. The winner depends on the order
 * of candidates: process root, configured root, D, the folders above D, then the working folder
 * and its parents. Results are compared as resolved absolute paths, so expected paths are built
 * from the canonical temporary folder.
 */
#include "physics/mujoco_model_search.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "config/config_access.h"
#include "config/config_test_helpers.h"
#include "physics_test_support.h"
#include "test_support.h"

namespace velmo_test {
namespace {

namespace fs = std::filesystem;
using velmo::locate_mujoco_model;

// A hand type no bundled resource uses, so that the upward walks past the
// temporary folder find nothing of the repository.
const std::string kHand = "search_test_hand";

// Folder layout of one search: the engine configuration sits in T/cfg/a/b.
struct SearchTree {
  // Members are initialised in the order they are declared: tmp must come first because base, dir
  // and engine_config each build on the one before.
  TempDir tmp;
  // The search returns resolved paths, so equality with paths built from base would fail if the
  // temporary folder were itself reached through a link.
  fs::path base = fs::canonical(tmp.path());
  fs::path dir = base / "cfg" / "a" / "b";
  fs::path engine_config = dir / "system.yaml";

  SearchTree() { write_file(engine_config, "hand: {}\n"); }
  fs::path put(const fs::path& rel) { return write_file(base / rel, "<mujoco/>"); }
};

// The default configuration has no __resource_root__, which leaves D and the upward walks to
// decide.
fs::path found(const SearchTree& t, const std::string& hand, const velmo::Config& cfg = {}) {
  return locate_mujoco_model(cfg, t.engine_config, hand, "right");
}

TEST(MujocoModelSearch, CandidateOrderBeforeTheUpwardWalk) {
  SearchTree t;
  velmo::Config cfg = config_from("__resource_root__: /res\n");
  const auto list = velmo::mujoco_model_candidates(cfg, t.engine_config, "ortel5", "left");
  const fs::path d = t.dir;
  const fs::path r = fs::path("/res") / "hands" / "ortel5" / "resources";
  const fs::path hb = fs::path("velmo_hand") / "resources" / "hands" / "ortel5" / "resources";
  const fs::path h = fs::path("hands") / "ortel5" / "resources";
  // The first eight entries mix D with the configured root, and the next eight are the walk's
  // layouts in D, velmo_hand form first in each pair. The seventeenth shows that the walk moves to
  // the parent only after those eight.
  const std::vector<fs::path> expected = {
      d / "resources/mujoco/left_physics.xml",
      r / "mujoco/left.xml",
      r / "mujoco/left/hand.xml",
      r / "pinocchio/left/hand.xml",
      d / "resources/mujoco/left.xml",
      d / "resources/mujoco/left/hand.xml",
      d / "resources/pinocchio/left/hand.xml",
      d / "resources/pinocchio/left.urdf",
      d / hb / "mujoco/left_physics.xml",
      d / h / "mujoco/left_physics.xml",
      d / hb / "mujoco/left.xml",
      d / h / "mujoco/left.xml",
      d / hb / "mujoco/left/hand.xml",
      d / h / "mujoco/left/hand.xml",
      d / hb / "pinocchio/left/hand.xml",
      d / h / "pinocchio/left/hand.xml",
      d.parent_path() / hb / "mujoco/left_physics.xml",
  };
  // Must stop the test when it fails, because the loop below indexes list up to expected.size().
  ASSERT_GT(list.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(list[i].lexically_normal(), expected[i].lexically_normal()) << "candidate " << i;

  // The walks end at the file-system root: the last entries are the two
  // working-folder candidates under "/".
  const fs::path root = fs::current_path().root_path();
  EXPECT_EQ(list[list.size() - 2], root / hb / "mujoco/left.xml");
  EXPECT_EQ(list.back(), root / h / "mujoco/left.xml");
}

TEST(MujocoModelSearch, PhysicsFileOnlyForOrtel5AndFirst) {
  SearchTree t;
  // D's physics file must win even over right.xml under the configured root, which otherwise
  // precedes D.
  const fs::path physics = t.put("cfg/a/b/resources/mujoco/right_physics.xml");
  t.put("root/hands/ortel5/resources/mujoco/right.xml");
  velmo::Config cfg = config_from("__resource_root__: " + (t.base / "root").string() + "\n");
  EXPECT_EQ(found(t, "ortel5", cfg), physics);

  // Another hand type never tries S_physics.xml, in D or in the walks.
  t.put("root/hands/" + kHand + "/resources/mujoco/right_physics.xml");
  // T is the third parent of D (b, a, cfg, T), so the upward walk does pass this folder.
  t.put("hands/" + kHand + "/resources/mujoco/right_physics.xml");
  EXPECT_THROW(found(t, kHand, cfg), std::runtime_error);
}

TEST(MujocoModelSearch, ProcessRootBeatsConfiguredRootAndConfigFolder) {
  SearchTree t;
  const fs::path in_sdk = t.put("sdk/hands/" + kHand + "/resources/mujoco/right.xml");
  // This root holds the later layout right/hand.xml while D holds right.xml, so its win shows that
  // the root counts before the layout.
  const fs::path in_cfg_root = t.put("cfgroot/hands/" + kHand + "/resources/mujoco/right/hand.xml");
  t.put("cfg/a/b/resources/mujoco/right.xml");
  velmo::Config cfg = config_from("__resource_root__: " + (t.base / "cfgroot").string() + "\n");
  {
    // Limited to this block, so that the same three files are searched again afterwards without a
    // process root.
    ScopedSdkRoot sdk(t.base / "sdk");
    EXPECT_EQ(found(t, kHand, cfg), in_sdk);
  }
  // Without the process root the configured root still precedes D.
  EXPECT_EQ(found(t, kHand, cfg), in_cfg_root);
}

TEST(MujocoModelSearch, ConfigFolderLayoutsAndUpwardWalk) {
  struct Case {
    std::vector<std::string> files;  // created, relative to T
    std::string winner;              // expected result, relative to T
  };
  const std::string hb = "velmo_hand/resources/hands/" + kHand + "/resources/";
  const std::string h = "hands/" + kHand + "/resources/";
  const std::vector<Case> cases = {
      {{"cfg/a/b/resources/pinocchio/right.urdf"}, "cfg/a/b/resources/pinocchio/right.urdf"},
      {{"cfg/a/b/resources/pinocchio/right.urdf", "cfg/a/b/resources/pinocchio/right/hand.xml"},
       "cfg/a/b/resources/pinocchio/right/hand.xml"},
      // Two levels above D; the velmo_hand form wins in the same folder.
      {{"cfg/" + h + "mujoco/right.xml", "cfg/" + hb + "mujoco/right.xml"},
       "cfg/" + hb + "mujoco/right.xml"},
      // A nearer folder wins over a farther one, whatever its layout.
      {{"cfg/" + hb + "mujoco/right.xml", "cfg/a/" + h + "pinocchio/right/hand.xml"},
       "cfg/a/" + h + "pinocchio/right/hand.xml"},
      {{h + "mujoco/right/hand.xml"}, h + "mujoco/right/hand.xml"},
  };
  for (const Case& c : cases) {
    // A fresh tree for each row keeps the files of earlier rows from winning.
    SearchTree t;
    for (const std::string& f : c.files) t.put(f);
    EXPECT_EQ(found(t, kHand), t.base / c.winner) << c.winner;
  }
}

TEST(MujocoModelSearch, SkipsFoldersAndResolvesLinks) {
  SearchTree t;
  // A folder that bears the name of an earlier candidate: a test for mere existence would return
  // it instead of going on to right/hand.xml.
  fs::create_directories(t.dir / "resources/mujoco/right.xml");
  const fs::path real = t.put("models/real.xml");
  fs::create_directories(t.dir / "resources/mujoco/right");
  fs::create_symlink(real, t.dir / "resources/mujoco/right/hand.xml");
  // The result is the link's target, not the path of the link that matched.
  EXPECT_EQ(found(t, kHand), real);
}

// The working folder T/work/x/y is not on the way up from D, so a model in T/work can be reached
// only by the second walk. That walk must pass over right/hand.xml and accept right.xml in the
// same folder.
TEST(MujocoModelSearch, WorkingFolderWalkTriesSideXmlOnly) {
  SearchTree t;
  const fs::path work = t.base / "work" / "x" / "y";
  fs::create_directories(work);
  ScopedCwd cwd(work);
  t.put("work/hands/" + kHand + "/resources/mujoco/right/hand.xml");
  EXPECT_THROW(found(t, kHand), std::runtime_error);
  const fs::path model = t.put("work/hands/" + kHand + "/resources/mujoco/right.xml");
  EXPECT_EQ(found(t, kHand), model);
}

TEST(MujocoModelSearch, RelativeConfigPathIsTakenFromTheWorkingFolder) {
  SearchTree t;
  ScopedCwd cwd(t.base / "cfg");
  const fs::path model = t.put("cfg/a/b/resources/mujoco/right.xml");
  // From T/cfg the relative path leads to D, and the result is still absolute.
  EXPECT_EQ(locate_mujoco_model(velmo::Config{}, "a/b/system.yaml", kHand, "right"), model);
}

TEST(MujocoModelSearch, FileSystemFailuresNameTheOperationAndPath) {
  SearchTree t;
  // Catches file-system errors alone: the plain runtime_error for a model not found would escape
  // and fail the test, so the two kinds cannot be confused.
  const auto message = [&](const fs::path& engine_config) -> std::string {
    try {
      locate_mujoco_model(velmo::Config{}, engine_config, kHand, "right");
    } catch (const fs::filesystem_error& e) {
      return e.what();
    }
    return "no file-system error";
  };
  EXPECT_NE(message("").find(": absolute: "), std::string::npos) << message("");

  // A link that points at itself cannot be queried: the search ends there
  // instead of skipping it as missing.
  const fs::path loop = t.dir / "resources/mujoco/right.xml";
  fs::create_directories(loop.parent_path());
  fs::create_symlink(loop, loop);
  // A valid later candidate: a search that skipped the broken link would succeed here, and
  // message() would return "no file-system error".
  t.put("cfg/a/b/resources/mujoco/right/hand.xml");
  const std::string status = message(t.engine_config);
  EXPECT_NE(status.find(": status: "), std::string::npos) << status;
  EXPECT_NE(status.find(loop.string()), std::string::npos) << status;
}

TEST(MujocoModelSearch, NothingFoundNamesHandAndSide) {
  SearchTree t;
  try {
    locate_mujoco_model(velmo::Config{}, t.engine_config, kHand, "left");
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    // The catch also takes file-system errors, which derive from runtime_error, so the exact text
    // is what tells them apart.
    EXPECT_STREQ(e.what(), ("cannot locate MuJoCo model for " + kHand + "/left").c_str());
  }
}

}  // namespace
}  // namespace velmo_test
