// The progress window: opened on the main thread, its frame loop is the program's main loop.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/env.h"
#include "platform/text.h"
#include "platform/window.h"
#include "state/run_state.h"
#include "ui/canvas.h"
#include "ui/frame_loop.h"
#include "ui/progress_model.h"

namespace qx {

// What the window has done so far, for tests and diagnostics.
struct ProgressWindowReport {
  bool headless = true;        // no window on screen: frames are paced but not shown
  uintptr_t nativeHandle = 0;  // the window's native id (an X11 window), 0 when headless
  int64_t frames = 0;
  int64_t keystrokes = 0;
  int64_t mouseMessages = 0;
};

// The window of one run, drawn from the run's state and model, which must outlive it, as must the
// Env it asks for a display and paces on. Every
// call but Report comes from the thread that opened it. The run keeps it until the process
// ends and only hides it; destroying it closes the window.
class ProgressWindow {
 public:
  ProgressWindow(platform::Env& env, RunState& state, ProgressModel& model);
  ~ProgressWindow();
  ProgressWindow(const ProgressWindow&) = delete;
  ProgressWindow& operator=(const ProgressWindow&) = delete;

  // Creates the window (or, without a display, the headless loop) the first time, writes the
  // first status message for `language` and centres the window on the primary screen. Opening
  // again shows the same window again.
  void Open(int32_t language);

  // Runs frames at 30 per second until WindowState becomes kEnd or the window is closed.
  void RunLoop();

  // Hides the window; it stays in existence as long as this object.
  void Hide();

  // Readable from any thread once Open has returned.
  ProgressWindowReport Report() const;

 private:
  void CreateWindowOnce();

  platform::Env& env_;
  RunState& state_;
  ProgressModel& model_;
  // Declared before the window, so the window goes first: its repaints copy from the surface.
  Canvas surface_;
  FrameCounters counters_;
  std::unique_ptr<platform::TextRenderer> text_;
  std::unique_ptr<platform::Window> window_;
  bool headless_ = true;
  uintptr_t nativeHandle_ = 0;
};

}  // namespace qx
