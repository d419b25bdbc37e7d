/*
 * Keeps the process's one run state and the lock-guarded status text that threads exchange as
 * whole messages.
 */
#include "run/run_state.h"

#include <cstring>

namespace qx {

void StatusLine::Set(const char* text) {
  std::lock_guard<std::mutex> hold(lock_);
  // At most 127 bytes are counted, so the zero fill below reaches at least the last byte.
  size_t length = strnlen(text, kStatusLineSize - 1);
  std::memcpy(text_, text, length);
  std::memset(text_ + length, 0, kStatusLineSize - length);
}

void StatusLine::CopyTo(char (&out)[kStatusLineSize]) const {
  std::lock_guard<std::mutex> hold(lock_);
  std::memcpy(out, text_, kStatusLineSize);
}

RunState& TheRunState() {
  static RunState state;
  return state;
}

void ResetRunState() {
  RunState& state = TheRunState();
  state.UpdateState.store(kUpdateChecking);
  state.WindowState.store(kWindowIdle);
  state.statusLine.Set("");
  state.ExpectedPackageSize.store(-1.0f);
  state.ReceivedBytes.store(0.0f);
  // Plain memory, unlike the atomics: no other thread may use the state during a reset.
  std::memset(state.PackageKey, 0, sizeof state.PackageKey);
  state.OfferedVersion = Version{};
}

}  // namespace qx
