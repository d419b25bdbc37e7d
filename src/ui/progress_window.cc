/*
 * Ties one window, its drawing surface and its text renderer to the frame loop. Whichever of Open
 * and RunLoop comes first settles on a real or a headless window, and later calls keep that
 * choice. RunLoop lends these parts to RunFrameLoop together with the counters that Report reads.
 */
#include "ui/progress_window.h"

#include "ui/headless_window.h"
#include "ui/progress_frame.h"

namespace qx {

ProgressWindow::ProgressWindow(platform::Env& env, RunState& state, ProgressModel& model)
    : env_(env), state_(state), model_(model), surface_(kWindowWidth, kWindowHeight) {}

ProgressWindow::~ProgressWindow() = default;

void ProgressWindow::CreateWindowOnce() {
  if (window_) return;
  if (env_.HasDisplay()) window_ = platform::OpenWindow(kWindowWidth, kWindowHeight);
  if (window_) {
    headless_ = false;
    nativeHandle_ = window_->NativeHandle();
    // Only a real window gets a text renderer; headless, text_ stays null and frames are drawn
    // without texts.
    text_ = platform::CreateTextRenderer();
  } else {
    window_ = std::make_unique<HeadlessWindow>(env_);
  }
}

void ProgressWindow::Open(int32_t language) {
  int screenWidth = 0;
  int screenHeight = 0;
  const bool haveScreen = env_.HasDisplay() && platform::PrimaryScreenSize(&screenWidth, &screenHeight);
  CreateWindowOnce();
  state_.statusLine.Set(FirstStatusMessage(language));
  window_->Show();
  window_->SetTitle(kWindowTitle);
  if (haveScreen) {
    const ScreenPoint origin = WindowOrigin(screenWidth, screenHeight);
    window_->MoveOuterTo(origin.x, origin.y);
  }
}

void ProgressWindow::RunLoop() {
  CreateWindowOnce();  // a loop run without Open still paces headless
  platform::Env& env = env_;
  RunFrameLoop(FrameLoopParts{*window_, [&env] { return env.NowNanos(); }, text_.get(), state_, model_,
                              surface_, counters_});
}

void ProgressWindow::Hide() {
  if (window_) window_->Hide();
}

// The counters are atomic, but headless_ and nativeHandle_ are plain fields written by
// CreateWindowOnce, so another thread may call this only after that has finished. The counters are
// loaded one by one and may belong to different moments.
ProgressWindowReport ProgressWindow::Report() const {
  ProgressWindowReport report;
  report.headless = headless_;
  report.nativeHandle = nativeHandle_;
  report.frames = counters_.frames.load(std::memory_order_acquire);
  report.keystrokes = counters_.keystrokes.load(std::memory_order_relaxed);
  report.mouseMessages = counters_.mouseMessages.load(std::memory_order_relaxed);
  return report;
}

}  // namespace qx
