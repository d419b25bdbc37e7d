// Without a display the window loop still runs, paced, so the updater does its work; nothing
// can close it but the worker.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "state/run_state.h"
#include "ui/progress_model.h"
#include "ui/progress_window.h"

namespace qx {
namespace {

TEST(HeadlessWindow, LoopRunsWithoutADisplayUntilTheWorkerEndsIt) {
  // The environment belongs to the whole process, so both variables go before the window is
  // constructed and opened. One left set could lead to a real display.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  RunState state;
  ProgressModel model;
  ProgressWindow window(platform::DefaultEnv(), state, model);
  window.Open(2052);
  const ProgressWindowReport opened = window.Report();
  EXPECT_TRUE(opened.headless);
  EXPECT_EQ(opened.nativeHandle, 0u);
  // Open has already stored the first message, in GBK for language 2052, before any frame is
  // drawn.
  char status[kStatusLineSize];
  state.statusLine.CopyTo(status);
  EXPECT_STREQ(status,
               "\xD5\xFD\xD4\xDA\xC1\xAC\xBD\xD3\xB8\xFC\xD0\xC2\xB7\xFE\xCE\xF1\xC6\xF7\xA1\xAD\xA1\xAD");

  // With this stage set, each frame moves the percentage on by one, which the last check of the
  // test relies on.
  state.UpdateState.store(UpdateStage::kDue);
  // RunLoop keeps the calling thread until the window state is kEnd, so the frames have to be
  // watched from a second thread.
  std::thread worker([&] {
    // The limit guards against a loop that draws too slowly: after 30 s the worker ends it anyway,
    // and the frame count check fails instead of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (window.Report().frames < 40 && std::chrono::steady_clock::now() < deadline) {
      EXPECT_NE(state.WindowState.load(), WindowStage::kEnd);  // nothing else ends it
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    state.WindowState.store(WindowStage::kEnd);
  });
  window.RunLoop();
  worker.join();
  EXPECT_EQ(state.WindowState.load(), WindowStage::kEnd);
  // Read after the loop has returned, so the count stands still. It can exceed 40, since the
  // worker looks about every 5 ms and the loop goes on meanwhile: 43 frames must give 43 percent,
  // while 120 must give 98.
  const int64_t frames = window.Report().frames;
  EXPECT_GE(frames, 40);
  // One point per frame while updating.
  EXPECT_EQ(model.percent.load(), frames < 98 ? frames : 98);
  window.Hide();
}

TEST(HeadlessWindow, EachRunDrawsFromItsOwnStateAndModel) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  RunState firstState;
  RunState secondState;
  ProgressModel firstModel;
  ProgressModel secondModel;
  ProgressWindow first(platform::DefaultEnv(), firstState, firstModel);
  ProgressWindow second(platform::DefaultEnv(), secondState, secondModel);
  first.Open(2052);
  second.Open(1033);
  char status[kStatusLineSize];
  secondState.statusLine.CopyTo(status);
  EXPECT_STREQ(status, "Connecting the update server...");

  // An end stored before the loop lets exactly one frame be drawn.
  firstState.UpdateState.store(UpdateStage::kDue);
  firstState.WindowState.store(WindowStage::kEnd);
  first.RunLoop();
  EXPECT_EQ(first.Report().frames, 1);
  EXPECT_EQ(firstModel.percent.load(), 1);
  // The second window was opened but its loop was not run, so its counters and stages must still
  // hold their starting values. A change here would mean the two runs share something.
  EXPECT_EQ(second.Report().frames, 0);
  EXPECT_EQ(secondModel.percent.load(), 0);
  EXPECT_EQ(secondState.WindowState.load(), WindowStage::kIdle);
  EXPECT_EQ(secondState.UpdateState.load(), UpdateStage::kChecking);
}

}  // namespace
}  // namespace qx
