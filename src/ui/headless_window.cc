#include "ui/headless_window.h"

namespace qx {

void HeadlessWindow::WaitUntil(int64_t deadline) {
  const int64_t now = env_.NowNanos();
  if (now >= deadline) return;
  // Whole milliseconds, rounded up: never early, and the pacer's slots keep the average rate.
  env_.SleepMillis(static_cast<uint32_t>((deadline - now + 999999) / 1000000));
}

}  // namespace qx
