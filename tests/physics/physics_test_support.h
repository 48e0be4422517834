// Helpers of the physics tests: the working folder and the process-wide
// resource root set for one scope, and small MJCF models.
#pragma once

#include <filesystem>
#include <string>

#include "config/resource_root.h"

namespace velmo_test {

// Changes the working folder for one scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

// Sets the process-wide resource root for one scope and empties it again.
class ScopedSdkRoot {
 public:
  explicit ScopedSdkRoot(const std::filesystem::path& root) { velmo::set_sdk_resource_root(root); }
  ~ScopedSdkRoot() { velmo::set_sdk_resource_root({}); }
  ScopedSdkRoot(const ScopedSdkRoot&) = delete;
  ScopedSdkRoot& operator=(const ScopedSdkRoot&) = delete;
};

// Two hinges in a chain: j1 actuated (control range -0.5..0.5, limited to
// -1..1, starting at 0.2), j2 unactuated; one colliding geom.
inline const char* const kTwoJointModel = R"(<mujoco model="two_joints">
  <compiler angle="radian"/>
  <option timestep="0.002" gravity="0 0 0"/>
  <worldbody>
    <body name="b1">
      <joint name="j1" type="hinge" axis="0 0 1" range="-1 1" limited="true" ref="0.2"/>
      <geom type="capsule" size="0.01" fromto="0 0 0 0.1 0 0" mass="0.1"/>
      <body name="b2" pos="0.1 0 0">
        <joint name="j2" type="hinge" axis="0 0 1"/>
        <geom type="capsule" size="0.01" fromto="0 0 0 0.1 0 0" mass="0.1" contype="0" conaffinity="0"/>
      </body>
    </body>
  </worldbody>
  <actuator>
    <position name="a1" joint="j1" kp="5" ctrlrange="-0.5 0.5" ctrllimited="true"/>
  </actuator>
</mujoco>
)";

}  // namespace velmo_test
