#include "ui/progress_window.h"

#include <memory>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/window.h"
#include "run/run_state.h"
#include "ui/canvas.h"
#include "ui/frame_loop.h"
#include "ui/headless_window.h"
#include "ui/progress_frame.h"
#include "ui/progress_model.h"

namespace qx {
namespace {

struct ProgressWindow {
  std::unique_ptr<platform::Window> window;
  std::unique_ptr<platform::TextRenderer> text;
  bool headless = true;
  uintptr_t nativeHandle = 0;
  Canvas surface{kWindowWidth, kWindowHeight};
  FrameCounters counters;
};

// Lives until the process ends: the run sequence hides the window and never closes it.
ProgressWindow& TheWindow() {
  static ProgressWindow* window = new ProgressWindow();
  return *window;
}

void CreateWindowOnce(ProgressWindow& progress) {
  if (progress.window) return;
  if (platform::HasDisplay()) progress.window = platform::OpenWindow(kWindowWidth, kWindowHeight);
  if (progress.window) {
    progress.headless = false;
    progress.nativeHandle = progress.window->NativeHandle();
    progress.text = platform::CreateTextRenderer();
  } else {
    progress.window = std::make_unique<HeadlessWindow>();
  }
}

}  // namespace

void OpenProgressWindow(int32_t language) {
  ProgressWindow& progress = TheWindow();
  int screenWidth = 0;
  int screenHeight = 0;
  const bool haveScreen = platform::HasDisplay() && platform::PrimaryScreenSize(&screenWidth, &screenHeight);
  CreateWindowOnce(progress);
  TheProgressModel();
  TheRunState().statusLine.Set(FirstStatusMessage(language));
  platform::Window& window = *progress.window;
  window.Show();
  window.SetTitle(kWindowTitle);
  if (haveScreen) {
    const ScreenPoint origin = WindowOrigin(screenWidth, screenHeight);
    window.MoveOuterTo(origin.x, origin.y);
  }
}

void RunProgressLoop() {
  ProgressWindow& progress = TheWindow();
  CreateWindowOnce(progress);  // a loop run without OpenProgressWindow still paces headless
  RunFrameLoop(FrameLoopParts{*progress.window, &platform::MonotonicNanos, progress.text.get(), TheRunState(),
                              TheProgressModel(), progress.surface, progress.counters});
}

void HideProgressWindow() {
  ProgressWindow& progress = TheWindow();
  if (progress.window) progress.window->Hide();
}

ProgressWindowReport ReadProgressWindowReport() {
  ProgressWindow& progress = TheWindow();
  ProgressWindowReport report;
  report.headless = progress.headless;
  report.nativeHandle = progress.nativeHandle;
  report.frames = progress.counters.frames.load(std::memory_order_acquire);
  report.keystrokes = progress.counters.keystrokes.load(std::memory_order_relaxed);
  report.mouseMessages = progress.counters.mouseMessages.load(std::memory_order_relaxed);
  return report;
}

}  // namespace qx
