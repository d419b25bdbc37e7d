// A monotonic clock for tests: it stands still until the test advances it or, when it is told
// to, until the code under test sleeps. Deadlines of hours then pass in no wall time, and the
// test decides exactly which of two deadlines comes first.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

#include "platform/cancel.h"

namespace qx::testing {

class FakeClock {
 public:
  enum class Mode {
    // A sleep or wait moves the clock to its own end at once: the code under test runs through
    // its deadlines as fast as it can loop.
    kSleepsAdvance,
    // A sleep or wait blocks until the test advances the clock past its end (or its cancel
    // signal fires); nothing but the test moves time. AdvanceToNextWake steps from one pause of
    // the code under test to the next, so a loop of pauses sees every moment it would see on a
    // real clock, in order.
    kTestAdvances,
  };

  // A sleeper held longer than this in real time is a test that forgot to advance the clock.
  static constexpr std::chrono::seconds kStuckLimit{30};

  explicit FakeClock(Mode mode = Mode::kSleepsAdvance) : mode_(mode) {}

  int64_t NowNanos() const {
    std::lock_guard<std::mutex> hold(lock_);
    return now_;
  }
  int64_t NowMillis() const { return NowNanos() / 1000000; }

  void AdvanceMillis(int64_t millis) {
    std::lock_guard<std::mutex> hold(lock_);
    now_ += millis * 1000000;
    changed_.notify_all();
  }

  // kTestAdvances: waits (at most `patience` of real time) until some thread sleeps on the clock
  // past the present, then moves the clock to the earliest such end. False when none came.
  bool AdvanceToNextWake(std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> hold(lock_);
    if (!changed_.wait_for(hold, patience, [this] { return sleepers_.upper_bound(now_) != sleepers_.end(); }))
      return false;
    now_ = *sleepers_.upper_bound(now_);
    changed_.notify_all();
    return true;
  }

  // Waits until the clock reaches `deadline` or `cancel` (when set) is cancelled; true when
  // cancelled. How the clock gets there depends on the mode.
  bool WaitUntil(int64_t deadline, const platform::CancelSignal* cancel) {
    if (cancel != nullptr && cancel->IsCancelled()) return true;
    if (mode_ == Mode::kSleepsAdvance) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        now_ = std::max(now_, deadline);
        changed_.notify_all();
      }
      return false;
    }
    platform::CancelHook wake(cancel, [this] {
      std::lock_guard<std::mutex> hold(lock_);
      changed_.notify_all();
    });
    std::unique_lock<std::mutex> hold(lock_);
    const auto sleeper = sleepers_.insert(deadline);
    changed_.notify_all();
    const bool reached = changed_.wait_for(
        hold, kStuckLimit, [&] { return now_ >= deadline || (cancel != nullptr && cancel->IsCancelled()); });
    sleepers_.erase(sleeper);
    if (!reached) ADD_FAILURE() << "a sleeper waited for a clock that the test never advanced";
    return cancel != nullptr && cancel->IsCancelled();
  }

  void SleepMillis(uint32_t millis) { WaitUntil(NowNanos() + int64_t{millis} * 1000000, nullptr); }

 private:
  const Mode mode_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  int64_t now_ = int64_t{1000} * 1000000000;  // an origin well away from zero
  std::multiset<int64_t> sleepers_;           // the ends of the sleeps under way
};

}  // namespace qx::testing
