/*
 * Drives the window from one thread while other threads may change the run state and the
 * percentage. Those meet the loop only through atomics and the snapshot, so a frame is drawn from
 * one consistent set of values. The loop ends by the window closing or by the stage turning to
 * kEnd, and either way WindowState is left at kEnd.
 */
#include "ui/frame_loop.h"

#include "ui/frame_pacer.h"
#include "ui/progress_frame.h"

namespace qx {
namespace {

void DiscardInput(platform::Window& window, FrameCounters& counters) {
  // Input changes nothing on screen; every queued message is taken so none piles up.
  while (window.KeyPending()) {
    window.ReadKey();
    counters.keystrokes.fetch_add(1, std::memory_order_relaxed);
  }
  while (window.MousePending()) {
    window.ReadMouse();
    counters.mouseMessages.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

int32_t AdvancePercent(ProgressModel& model, const RunSnapshot& snapshot) {
  int32_t current = model.percent.load(std::memory_order_acquire);
  const int32_t next =
      NextPercent(current, snapshot.update, snapshot.receivedBytes, snapshot.expectedPackageSize);
  if (next == current) return current;
  // On failure the exchange loads the stored value into current: if 57 was read and a reset to 0
  // came before 58 was written, 0 stays stored and is returned.
  if (!model.percent.compare_exchange_strong(current, next, std::memory_order_acq_rel)) return current;
  return next;
}

void RunFrameLoop(const FrameLoopParts& parts) {
  RunState& state = parts.state;
  platform::Window& window = parts.window;
  WindowStage idle = WindowStage::kIdle;
  // Only kIdle is replaced, so an end requested early survives and the loop leaves after one drawn
  // frame.
  state.WindowState.compare_exchange_strong(idle, WindowStage::kRunning, std::memory_order_acq_rel);
  window.BringToForeground();

  FramePacer pacer(kFramesPerSecond);
  char percentText[kPercentTextSize];
  for (;;) {
    window.PumpMessages();
    if (!window.IsRunning()) {
      state.WindowState.store(WindowStage::kEnd, std::memory_order_release);
      return;
    }
    DiscardInput(window, parts.counters);
    // One read of the run state a frame: the bar, the percentage and the status line agree.
    const RunSnapshot snapshot = state.Snapshot();
    const int32_t percent = AdvancePercent(parts.model, snapshot);
    FormatPercentText(percent, percentText);
    DrawProgressFrame(parts.surface, parts.model, percent, snapshot.statusLine, percentText, parts.text);
    // Counted before the end test, so the last frame, drawn but never presented, is included.
    parts.counters.frames.fetch_add(1, std::memory_order_release);
    if (state.WindowState.load(std::memory_order_acquire) == WindowStage::kEnd) return;
    window.Present(parts.surface.pixels(), parts.surface.width(), parts.surface.height());
    window.WaitUntil(pacer.NextFrameAt(parts.nowNanos()));
  }
}

}  // namespace qx
