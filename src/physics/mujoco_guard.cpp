#include "physics/mujoco_guard.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <mujoco/mujoco.h>

namespace velmo {

namespace {

// Where a MuJoCo error on this thread jumps to; one per active guard, the
// innermost first.
struct GuardFrame {
  std::jmp_buf jump;  // landing point in `run_mujoco_guarded`
  GuardFrame* outer;  // the guard this one is nested in, or null
};

thread_local GuardFrame* tls_guard = nullptr;
thread_local char tls_error_text[2048];  // MuJoCo's text of the error being raised

using MessageHandler = void (*)(const char*);

std::mutex handler_mutex;
MessageHandler foreign_error_handler = nullptr;    // installed before ours, if any
MessageHandler foreign_warning_handler = nullptr;  // installed before ours, if any

void on_mujoco_error(const char* message) {
  if (GuardFrame* guard = tls_guard) {
    std::snprintf(tls_error_text, sizeof(tls_error_text), "%s", message ? message : "");
    std::longjmp(guard->jump, 1);
  }
  // Not raised by this library: keep what the host had.
  MessageHandler forward = nullptr;
  {
    std::lock_guard<std::mutex> lock(handler_mutex);
    forward = foreign_error_handler;
  }
  if (forward) {
    forward(message);
    return;
  }
  // MuJoCo's own default, without its log file: the error handler must not
  // return into the engine.
  std::fprintf(stderr, "ERROR: %s\n\n", message ? message : "");
  std::exit(EXIT_FAILURE);
}

void on_mujoco_warning(const char* message) {
  if (tls_guard) return;  // the library writes no log
  MessageHandler forward = nullptr;
  {
    std::lock_guard<std::mutex> lock(handler_mutex);
    forward = foreign_warning_handler;
  }
  if (forward)
    forward(message);
  else
    std::printf("WARNING: %s\n\n", message ? message : "");
}

}  // namespace

void install_mujoco_handlers() {
  std::lock_guard<std::mutex> lock(handler_mutex);
  // A host that installed its own handlers after ours keeps receiving the
  // messages that are not the library's.
  if (mju_user_error != &on_mujoco_error) {
    foreign_error_handler = mju_user_error;
    mju_user_error = &on_mujoco_error;
  }
  if (mju_user_warning != &on_mujoco_warning) {
    foreign_warning_handler = mju_user_warning;
    mju_user_warning = &on_mujoco_warning;
  }
}

void run_mujoco_guarded(void (*fn)(void*), void* context) {
  install_mujoco_handlers();
  GuardFrame frame;
  frame.outer = tls_guard;
  if (setjmp(frame.jump) != 0) {
    tls_guard = frame.outer;
    throw MujocoError(tls_error_text);
  }
  tls_guard = &frame;
  fn(context);
  tls_guard = frame.outer;
}

}  // namespace velmo
