// The progress window: opened on the main thread, its frame loop is the program's main loop.
#pragma once

#include <cstdint>

namespace qx {

// Creates the window (or, without a display, the headless loop) and the model, writes the
// first status message for `language` and centres the window on the primary screen. Opening
// again (tests) shows the same window again.
void OpenProgressWindow(int32_t language);

// Runs frames at 30 per second until WindowState becomes -1 or the window is closed.
void RunProgressLoop();

// Hides the window; it stays in existence until the process ends.
void HideProgressWindow();

// What the window has done so far, for tests and diagnostics.
struct ProgressWindowReport {
  bool headless = true;       // no window on screen: frames are paced but not shown
  uintptr_t nativeHandle = 0;  // the window's native id (an X11 window), 0 when headless
  int64_t frames = 0;
  int64_t keystrokes = 0;
  int64_t mouseMessages = 0;
};
// Readable from any thread once OpenProgressWindow has returned.
ProgressWindowReport ReadProgressWindowReport();

}  // namespace qx
