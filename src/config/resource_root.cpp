// The process-wide resource root, behind a lock: SDK creation on one thread
// and engine creation on another may touch it at the same time.
#include "config/resource_root.h"

#include <mutex>

namespace velmo {

namespace {

struct ResourceRootHolder {
  std::mutex mutex;
  std::filesystem::path root;  // empty until the first successful SDK creation
};

ResourceRootHolder& holder() {
  static ResourceRootHolder instance;
  return instance;
}

}  // namespace

std::filesystem::path sdk_resource_root() {
  ResourceRootHolder& h = holder();
  std::lock_guard<std::mutex> lock(h.mutex);
  return h.root;
}

void set_sdk_resource_root(const std::filesystem::path& root) {
  ResourceRootHolder& h = holder();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.root = root;
}

}  // namespace velmo
