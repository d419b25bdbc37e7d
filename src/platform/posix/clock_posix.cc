/*
 * Reads the system's clocks and sleeps, with nanoseconds or milliseconds folded into one integer.
 */
#include <time.h>

#include <cerrno>

#include "platform/clock.h"

namespace qx::platform {

int64_t MonotonicNanos() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

uint32_t TickCountMillis() {
  // CLOCK_BOOTTIME counts from system start, like the Windows tick count.
  timespec now;
  clock_gettime(CLOCK_BOOTTIME, &now);
  uint64_t millis = static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
  // Keeps the low 32 bits, so the count wraps to 0 after about 49.7 days.
  return static_cast<uint32_t>(millis);
}

void SleepMillis(uint32_t milliseconds) {
  timespec wait{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
  // An interrupted nanosleep stores the time left in `wait`, so the loop sleeps only the
  // remainder.
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

}  // namespace qx::platform
