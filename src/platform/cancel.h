// A cancel signal shared by the steps of a long operation (a transfer, a back-off wait, a
// decode). The owner cancels from any thread; each step checks it, waits on it, or registers a
// hook that interrupts a blocking call, so that the whole operation stops within a fraction of
// a second.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace qx::platform {

class CancelSignal {
 public:
  CancelSignal() = default;
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  // Cancels for good: wakes every waiter and runs every registered hook on this thread.
  void Cancel();
  bool IsCancelled() const;

  // Waits up to `milliseconds`; true when the signal is (or becomes) cancelled.
  bool WaitFor(uint32_t milliseconds) const;

  // Registers `hook` to run once when the signal is cancelled; runs it at once, here, when it
  // already is. Returns a token for RemoveHook.
  int AddHook(std::function<void()> hook) const;
  // After this returns the hook is not running and never will.
  void RemoveHook(int token) const;

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  bool cancelled_ = false;
  mutable std::mutex hooks_lock_;  // held while hooks run, so RemoveHook waits for a running one
  mutable std::map<int, std::function<void()>> hooks_;
  mutable int next_token_ = 1;
};

// Keeps a hook registered for the life of a scope (a null signal registers nothing).
class CancelHook {
 public:
  CancelHook(const CancelSignal* signal, std::function<void()> hook);
  ~CancelHook();
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  const CancelSignal* signal_;
  int token_ = 0;
};

}  // namespace qx::platform
