// Simulations of one wearer share one generated model file in the cache: many of them made and
// ended at once, on many threads and in two processes, must all load their model, and the cache
// must be empty once the last one has ended.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/config_access.h"
#include "physics/physics_sim.h"
#include "test_support.h"

namespace velmo_test {
namespace {

namespace fs = std::filesystem;

const char* const kWearer = R"(hand:
  anthropometry:
    enabled: true
    fingers:
      first: {proximal: 0.0457, intermediate: 0.0237}
      little: {proximal: 0.0317}
)";

// The bundled hand's physics configuration for one wearer, with its cache in a scratch folder.
struct SharedWearer {
  TempDir tmp;
  ScopedEnv home{"VELMO_HOME", (tmp.path() / "home").string()};
  fs::path config_path = bundled_physics_config();
  fs::path bone_config = write_file(tmp.path() / "wearer.yaml", kWearer);
  fs::path cache = tmp.path() / "home/glove/algorithms/cache/dynamic_openxr_hand";

  // Creates, steps once and destroys `cycles` simulations; returns how many failed.
  int cycle(int cycles) const {
    int failures = 0;
    for (int i = 0; i < cycles; ++i) {
      try {
        velmo::Config config = velmo::load_config(config_path, bone_config, "right");
        velmo::config_set_string(config, "hand.side", "right");
        velmo::PhysicsSimHandle sim = velmo::create_physics_sim(config, config_path, "right");
        sim->step(std::vector<double>(21, 0.0), {"right_index_mcp_flexion"});
      } catch (const std::exception& e) {
        if (failures++ == 0) ADD_FAILURE() << e.what();
      }
    }
    return failures;
  }
  // `threads` threads of `cycles` cycles each; the failures of all.
  int cycle_on_threads(int threads, int cycles) const {
    std::atomic<int> failures{0};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) running.emplace_back([&] { failures += cycle(cycles); });
    for (std::thread& thread : running) thread.join();
    return failures;
  }
  std::vector<std::string> cache_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(cache, ec))
      names.push_back(entry.path().filename().string());
    return names;
  }
};

TEST(SharedCacheFile, SimulationsOnManyThreadsAllLoadTheirModel) {
  SharedWearer w;
  EXPECT_EQ(w.cycle_on_threads(8, 25), 0);
  EXPECT_EQ(w.cache_files(), std::vector<std::string>{});
}

TEST(SharedCacheFile, SimulationsInTwoProcessesAllLoadTheirModel) {
  SharedWearer w;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(std::min(w.cycle_on_threads(4, 25), 100));
  const int failures = w.cycle_on_threads(4, 25);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failures in the other process";
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(w.cache_files(), std::vector<std::string>{});
}

}  // namespace
}  // namespace velmo_test
