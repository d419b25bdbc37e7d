#include <windows.h>

#include "platform/clock.h"

namespace qx::platform {

int64_t MonotonicNanos() {
  static const int64_t frequency = [] {
    LARGE_INTEGER value;
    QueryPerformanceFrequency(&value);
    return static_cast<int64_t>(value.QuadPart);
  }();
  LARGE_INTEGER count;
  QueryPerformanceCounter(&count);
  // Whole seconds and the rest apart, so the product cannot overflow.
  const int64_t ticks = count.QuadPart;
  return ticks / frequency * 1000000000 + ticks % frequency * 1000000000 / frequency;
}

uint32_t TickCountMillis() { return GetTickCount(); }

void SleepMillis(uint32_t milliseconds) { Sleep(milliseconds); }

}  // namespace qx::platform
