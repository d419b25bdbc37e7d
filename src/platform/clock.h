// Time service: a monotonic clock, the system tick count, sleeping and the wall clock.
#pragma once

#include <cstdint>

namespace qx::platform {

// Nanoseconds of a monotonic, high-resolution clock with an arbitrary origin.
int64_t MonotonicNanos();

// Milliseconds since the system started, wrapping at 2^32 (the Windows tick count).
uint32_t TickCountMillis();

void SleepMillis(uint32_t milliseconds);

// Seconds since 1970-01-01 00:00 UTC by the system's wall clock (it may step; never use it for
// deadlines).
int64_t UnixSeconds();

}  // namespace qx::platform
