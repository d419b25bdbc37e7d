/*
 * Turns one cancellation into woken waits and called hooks. The flag and the hook table have
 * separate mutexes. AddHook nests them, hooks_lock_ first, while Cancel drops lock_ before taking
 * hooks_lock_, so the two cannot deadlock.
 */
#include "platform/cancel.h"

#include <chrono>

namespace qx::platform {

void CancelSignal::Cancel() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (cancelled_) return;
    cancelled_ = true;
  }
  changed_.notify_all();
  std::lock_guard<std::mutex> hold(hooks_lock_);
  for (auto& [token, hook] : hooks_) hook();
  hooks_.clear();
}

bool CancelSignal::IsCancelled() const {
  std::lock_guard<std::mutex> hold(lock_);
  return cancelled_;
}

bool CancelSignal::WaitFor(uint32_t milliseconds) const {
  std::unique_lock<std::mutex> hold(lock_);
  return changed_.wait_for(hold, std::chrono::milliseconds(milliseconds), [this] { return cancelled_; });
}

int CancelSignal::AddHook(std::function<void()> hook) const {
  // Held across the check so that no hook is missed: either the flag is already seen here, or the
  // hook is in the table before Cancel can walk it. A hook runs under this mutex and must not add
  // or remove hooks on the same signal.
  std::lock_guard<std::mutex> hold_hooks(hooks_lock_);
  if (IsCancelled()) {
    hook();
    return 0;
  }
  const int token = next_token_++;
  hooks_.emplace(token, std::move(hook));
  return token;
}

void CancelSignal::RemoveHook(int token) const {
  std::lock_guard<std::mutex> hold(hooks_lock_);
  hooks_.erase(token);
}

CancelHook::CancelHook(const CancelSignal* signal, std::function<void()> hook) : signal_(signal) {
  if (signal_ != nullptr) token_ = signal_->AddHook(std::move(hook));
}

CancelHook::~CancelHook() {
  if (signal_ != nullptr && token_ != 0) signal_->RemoveHook(token_);
}

}  // namespace qx::platform
