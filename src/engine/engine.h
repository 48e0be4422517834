// The engine handle: both side runtimes of one hand system configuration,
// the side the queries address, and the engine's own error text.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "engine/c_interface_frame.h"
#include "engine/side_runtime.h"
#include "velmo_hand.h"

// Behind the opaque vh_engine. Members are destroyed in reverse order: the
// error text, the right runtime, the left runtime, the configuration path.
struct vh_engine_s {
  std::filesystem::path config_path;          // hand system configuration, as the caller named it
  std::unique_ptr<velmo::SideRuntime> left;   // VH_SIDE_LEFT
  std::unique_ptr<velmo::SideRuntime> right;  // VH_SIDE_RIGHT
  velmo::SideRuntime* selected = nullptr;  // side of the queries: the default side, then the side
                                           // of the last step that passed the side checks
  velmo::ErrorText error;                  // the engine's own error text
};

namespace velmo {

// Builds an engine for the UTF-8 configuration path `config_path` and the
// optional bone_config path: the left runtime, then the right one, the check
// that both use one finger order, and the default side. Throws with the
// message of the first failure.
std::unique_ptr<Engine> create_engine(std::string_view config_path, std::string_view bone_config);

// The runtime of a side value, or null for a value that is neither side or
// a side that is not loaded.
SideRuntime* side_runtime(Engine& engine, std::int32_t side) noexcept;

}  // namespace velmo
