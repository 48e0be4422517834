// The process-wide resource root: the resource folder named by the last
// successful SDK creation. The hand model and MuJoCo model searches prefer it
// to the `__resource_root__` recorded in a configuration.
//
// Guarded by a lock, so SDK creation and engine creation on different threads
// do not race; readers get a copy.
#pragma once

#include <filesystem>

namespace velmo {

// A copy of the current root; empty until an SDK has been created.
std::filesystem::path sdk_resource_root();

// Replaces the root. Called only by a successful SDK creation; destroying an
// SDK leaves the root as it is.
void set_sdk_resource_root(const std::filesystem::path& root);

}  // namespace velmo
