// The window's model: its two images and the percentage it shows, which the frame loop
// advances and the session resets when it announces an update. The run owns one and hands it
// by reference to the window's thread and to the session's receiver thread.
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

}  // namespace qx
