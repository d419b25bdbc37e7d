#include "platform/clock.h"

#include <gtest/gtest.h>

namespace qx::platform {
namespace {

// Only lower bounds: a loaded machine may sleep much longer than asked, never shorter (within
// the tick of the system's timer).
TEST(ClockTest, SleepingAdvancesBothClocks) {
  const int64_t start = MonotonicNanos();
  const uint32_t ticks = TickCountMillis();
  SleepMillis(60);
  const int64_t elapsed = MonotonicNanos() - start;
  EXPECT_GE(elapsed, int64_t{40} * 1000000);
  // Unsigned difference: right across the wrap at 2^32 too.
  EXPECT_GE(static_cast<uint32_t>(TickCountMillis() - ticks), 40u);
}

TEST(ClockTest, TheMonotonicClockNeverGoesBack) {
  int64_t previous = MonotonicNanos();
  for (int i = 0; i < 100000; ++i) {
    const int64_t now = MonotonicNanos();
    ASSERT_GE(now, previous);
    previous = now;
  }
}

}  // namespace
}  // namespace qx::platform
