#include "ui/progress_window.h"

#include "platform/clock.h"
#include "run/run_state.h"
#include "settings/settings_record.h"
#include "ui/progress_model.h"

namespace qx {

ProgressModel& TheProgressModel() {
  static ProgressModel model;
  return model;
}

void OpenProgressWindow(int32_t language) {
  TheRunState().statusLine.Set(language == kLanguageChinese
                                   ? "\xD5\xFD\xD4\xDA\xC1\xAC\xBD\xD3\xB8\xFC\xD0\xC2\xB7\xFE\xCE\xF1\xC6\xF7\xA1\xAD\xA1\xAD"
                                   : "Connecting the update server...");
}

void RunProgressLoop() {
  RunState& state = TheRunState();
  // A worker that already ended the run keeps its -1.
  int32_t idle = kWindowIdle;
  state.WindowState.compare_exchange_strong(idle, kWindowRunning, std::memory_order_acq_rel);
  while (state.WindowState.load(std::memory_order_acquire) != kWindowEnd) platform::SleepMillis(33);
}

void HideProgressWindow() {}

}  // namespace qx
