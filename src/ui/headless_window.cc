#include "ui/headless_window.h"

#include "platform/clock.h"

namespace qx {

void HeadlessWindow::WaitUntil(int64_t deadline) {
  const int64_t now = platform::MonotonicNanos();
  if (now >= deadline) return;
  // Whole milliseconds, rounded up: never early, and the pacer's slots keep the average rate.
  platform::SleepMillis(static_cast<uint32_t>((deadline - now + 999999) / 1000000));
}

}  // namespace qx
