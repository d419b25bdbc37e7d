// Without a display the window loop still runs, paced, so the updater does its work; nothing
// can close it but the worker.
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "run/run_state.h"
#include "ui/progress_model.h"
#include "ui/progress_window.h"

namespace qx {
namespace {

TEST(HeadlessWindow, LoopRunsWithoutADisplayUntilTheWorkerEndsIt) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  ResetRunState();
  OpenProgressWindow(2052);
  const ProgressWindowReport opened = ReadProgressWindowReport();
  EXPECT_TRUE(opened.headless);
  EXPECT_EQ(opened.nativeHandle, 0u);
  char status[kStatusLineSize];
  TheRunState().statusLine.CopyTo(status);
  EXPECT_STREQ(status, "\xD5\xFD\xD4\xDA\xC1\xAC\xBD\xD3\xB8\xFC\xD0\xC2\xB7\xFE\xCE\xF1\xC6\xF7\xA1\xAD\xA1\xAD");

  TheRunState().UpdateState.store(kUpdateDue);
  std::thread worker([] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ReadProgressWindowReport().frames < 40 && std::chrono::steady_clock::now() < deadline) {
      EXPECT_NE(TheRunState().WindowState.load(), kWindowEnd);  // nothing else ends it
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    TheRunState().WindowState.store(kWindowEnd);
  });
  RunProgressLoop();
  worker.join();
  EXPECT_EQ(TheRunState().WindowState.load(), kWindowEnd);
  const int64_t frames = ReadProgressWindowReport().frames;
  EXPECT_GE(frames, 40);
  // One point per frame while updating.
  EXPECT_EQ(TheProgressModel().percent.load(), frames < 98 ? frames : 98);
  HideProgressWindow();
}

}  // namespace
}  // namespace qx
