// The window's model: its two images and the percentage it shows, which the frame loop
// advances and the session resets when it announces an update.
#pragma once

#include <atomic>
#include <cstdint>

#include "ui/canvas.h"

namespace qx {

struct ProgressModel {
  ProgressModel();

  Canvas panel;  // the whole face of the window, filled once
  Canvas track;  // the empty bar, filled once
  std::atomic<int32_t> percent{0};
};

// The one model of the process: created on first use, never released.
ProgressModel& TheProgressModel();

}  // namespace qx
