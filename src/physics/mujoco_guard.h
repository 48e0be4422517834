// Keeps MuJoCo from ending the host process or writing a log file.
//
// MuJoCo reports a fatal error by calling `mju_user_error` and expects it not
// to return (without a handler it prints, writes MUJOCO_LOG.TXT and calls
// exit()); warnings go to `mju_user_warning` (without one, to MUJOCO_LOG.TXT
// and stdout). This layer installs both handlers once per process and runs
// every MuJoCo call of the library through `mujoco_guarded`, which turns an
// error into a C++ exception on the calling thread.
//
// Unwinding C++ exceptions through MuJoCo's C frames is undefined behaviour,
// so the error handler records the message in a thread-local buffer and
// longjmps back to the guard's frame, which then throws. The jump skips no
// destructor: MuJoCo's engine frames are C, and the guard's own frame holds
// only trivially destructible state. Whatever MuJoCo was doing is abandoned
// mid-way, so the model or data it worked on must be treated as unusable.
//
// Warnings raised inside a guarded call are dropped. Errors and warnings that
// MuJoCo raises outside a guarded call (a host that uses MuJoCo itself) are
// forwarded to the handlers that were installed before ours; without one an
// error ends the process as MuJoCo's own default would, minus the log file.
#pragma once

#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace velmo {

// The exception a guarded call throws: "MuJoCo error: " + MuJoCo's text.
class MujocoError : public std::runtime_error {
 public:
  explicit MujocoError(const std::string& mujoco_message)
      : std::runtime_error("MuJoCo error: " + mujoco_message), mujoco_message_(mujoco_message) {}

  // The text MuJoCo passed to its error handler.
  const std::string& mujoco_message() const { return mujoco_message_; }

 private:
  std::string mujoco_message_;
};

// Installs the library's MuJoCo error and warning handlers if they are not
// the current ones. Called by every guarded call; idempotent.
void install_mujoco_handlers();

// Runs `fn(context)` with MuJoCo errors turned into a thrown `MujocoError`.
// `fn` must not throw, and must not hold objects with non-trivial destructors
// while it calls MuJoCo: the error path longjmps over its frame.
void run_mujoco_guarded(void (*fn)(void*), void* context);

// Convenience form for a callable; the callable is invoked through a plain
// function pointer so that no C++ object lives in the jumped-over frames.
template <typename Callable>
void mujoco_guarded(Callable&& call) {
  using Fn = std::remove_reference_t<Callable>;
  run_mujoco_guarded([](void* c) noexcept { (*static_cast<Fn*>(c))(); },
                     const_cast<void*>(static_cast<const void*>(&call)));
}

}  // namespace velmo
