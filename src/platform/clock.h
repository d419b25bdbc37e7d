// Time service: a monotonic clock, the system tick count and sleeping.
#pragma once

#include <cstdint>

namespace qx::platform {

// Nanoseconds of a monotonic, high-resolution clock with an arbitrary origin.
int64_t MonotonicNanos();

// Milliseconds since the system started, wrapping at 2^32 (the Windows tick count).
uint32_t TickCountMillis();

void SleepMillis(uint32_t milliseconds);

}  // namespace qx::platform
