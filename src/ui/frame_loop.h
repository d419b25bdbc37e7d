// The frame loop of the progress window, over any window and clock: input drained, one
// snapshot of the run state taken, the percentage advanced and the frame drawn from it, the end
// tested after drawing, the frame presented and the next slot waited for. Nothing is allocated
// per frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/text.h"
#include "platform/window.h"
#include "state/run_state.h"
#include "ui/canvas.h"
#include "ui/progress_model.h"

namespace qx {

// What the loop has done, readable from any thread.
struct FrameCounters {
  std::atomic<int64_t> frames{0};         // frames drawn
  std::atomic<int64_t> keystrokes{0};     // keystrokes taken from the queue and discarded
  std::atomic<int64_t> mouseMessages{0};  // mouse messages taken and discarded
};

struct FrameLoopParts {
  platform::Window& window;
  // The clock that window.WaitUntil waits on (the Env's clock for a real or headless window).
  std::function<int64_t()> nowNanos;
  platform::TextRenderer* text;  // null: frames without texts
  RunState& state;
  ProgressModel& model;
  Canvas& surface;  // 500 × 200
  FrameCounters& counters;
};

// Sets WindowState to kRunning (a kEnd stored before the loop starts stays) and runs frames at
// 30 per second until the window's close control is used, which sets WindowState to kEnd, or
// until WindowState is kEnd after a frame has been drawn; that last frame is neither shown nor
// waited for.
void RunFrameLoop(const FrameLoopParts& parts);

// Advances model.percent by one frame of `snapshot` and returns the value to show. A reset to 0
// by another thread between the read and the write wins over the advance.
int32_t AdvancePercent(ProgressModel& model, const RunSnapshot& snapshot);

}  // namespace qx
