#include "ui/frame_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

#include "state/run_state.h"
#include "ui/frame_pacer.h"
#include "ui/progress_frame.h"
#include "ui/progress_model.h"
#include "unit/ui/allocation_counter.h"
#include "unit/ui/block_text.h"

namespace qx {
namespace {

constexpr int64_t kSecond = 1000000000;
constexpr int64_t kSlot = kSecond / 30;  // 33333333 ns, as slots come from whole seconds

// The fake clock of the fake window: waiting moves it on to the deadline.
int64_t g_now = 0;
int64_t FakeNow() { return g_now; }

// A window on the fake clock. A script decides what each frame sees; it records the times
// at which frames were presented and what else the loop asked for.
class FakeWindow final : public platform::Window {
 public:
  void PumpMessages() override { ++pumps; }
  bool IsRunning() override {
    ++runningTests;
    return closeAtTest < 0 || runningTests < closeAtTest;
  }
  bool KeyPending() override { return keys > 0; }
  void ReadKey() override { --keys; }
  bool MousePending() override { return mouse > 0; }
  void ReadMouse() override { --mouse; }
  void Present(const uint32_t* pixels, int width, int height) override {
    presented.push_back(g_now);
    lastPixels = pixels;
    EXPECT_EQ(width, 500);
    EXPECT_EQ(height, 200);
  }
  void WaitUntil(int64_t deadline) override {
    ++waits;
    if (deadline > g_now) g_now = deadline;
    if (afterWait) afterWait(*this);
  }
  void SetTitle(const char*) override {}
  void MoveOuterTo(int, int) override {}
  void BringToForeground() override { ++foregrounds; }
  void Show() override {}
  void Hide() override {}
  uintptr_t NativeHandle() const override { return 0; }

  int closeAtTest = -1;  // the running test fails from this call on (1 = the first frame)
  int runningTests = 0;
  int pumps = 0;
  int waits = 0;
  int foregrounds = 0;
  int keys = 0;
  int mouse = 0;
  const uint32_t* lastPixels = nullptr;
  std::vector<int64_t> presented;
  std::function<void(FakeWindow&)> afterWait;
};

class FrameLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { g_now = kSecond; }

  void Run() { RunFrameLoop(FrameLoopParts{window_, &FakeNow, &text_, state_, model_, surface_, counters_}); }

  // Ends the loop after `frames` frames through the worker's way: WindowState kEnd.
  void EndAfterFrames(int frames) {
    window_.afterWait = [this, frames](FakeWindow& window) {
      if (static_cast<int>(window.presented.size()) >= frames) state_.WindowState.store(WindowStage::kEnd);
    };
  }

  FakeWindow window_;
  BlockText text_;
  RunState state_;
  ProgressModel model_;
  Canvas surface_{500, 200};
  FrameCounters counters_;
};

TEST_F(FrameLoopTest, CloseControlEndsTheLoopBeforeAnotherFrame) {
  window_.closeAtTest = 4;  // the fourth frame's running test fails
  Run();
  EXPECT_EQ(state_.WindowState.load(), WindowStage::kEnd);
  EXPECT_EQ(counters_.frames.load(), 3);
  EXPECT_EQ(window_.presented.size(), 3u);
  EXPECT_EQ(window_.foregrounds, 1);
}

TEST_F(FrameLoopTest, WorkerEndFinishesTheFrameWithoutShowingOrWaiting) {
  EndAfterFrames(5);
  Run();
  EXPECT_EQ(state_.WindowState.load(), WindowStage::kEnd);
  // Frame 6 is drawn, then the loop sees -1 and returns: no sixth present, no sixth wait.
  EXPECT_EQ(counters_.frames.load(), 6);
  EXPECT_EQ(window_.presented.size(), 5u);
  EXPECT_EQ(window_.waits, 5);
}

TEST_F(FrameLoopTest, EndStoredBeforeTheLoopStaysAndOneFrameIsDrawn) {
  state_.WindowState.store(WindowStage::kEnd);
  Run();
  EXPECT_EQ(state_.WindowState.load(), WindowStage::kEnd);
  EXPECT_EQ(counters_.frames.load(), 1);
  EXPECT_EQ(window_.waits, 0);
}

TEST_F(FrameLoopTest, RunningLoopSetsWindowStateToRunning) {
  window_.afterWait = [this](FakeWindow& window) {
    EXPECT_EQ(state_.WindowState.load(), WindowStage::kRunning);
    window.closeAtTest = window.runningTests + 1;
  };
  Run();
  EXPECT_EQ(counters_.frames.load(), 1);
}

TEST_F(FrameLoopTest, InputIsDrainedEveryFrameAndChangesNothing) {
  window_.keys = 500;
  window_.mouse = 2000;
  EndAfterFrames(2);
  Run();
  EXPECT_EQ(window_.keys, 0);
  EXPECT_EQ(window_.mouse, 0);
  EXPECT_EQ(counters_.keystrokes.load(), 500);
  EXPECT_EQ(counters_.mouseMessages.load(), 2000);
  EXPECT_EQ(counters_.frames.load(), 3);
  EXPECT_EQ(model_.percent.load(), 0);
}

// Pixels of the text colour on the status line's row.
int StatusInk(const Canvas& surface) {
  int count = 0;
  for (int y = kStatusTop; y < kStatusTop + kStatusEmHeight; ++y) {
    for (int x = 0; x < surface.width(); ++x) count += surface.Pixel(x, y) == kTextColor;
  }
  return count;
}

TEST_F(FrameLoopTest, EachFrameDrawsTheStatusLineOfTheRunState) {
  state_.statusLine.Set("ab");
  window_.afterWait = [this](FakeWindow& window) {
    if (window.presented.size() == 1) {
      EXPECT_EQ(StatusInk(surface_), 2 * BlockText::kBoxWidth * kStatusEmHeight);
      state_.statusLine.Set("abcd");
    }
    if (window.presented.size() == 2) state_.WindowState.store(WindowStage::kEnd);
  };
  Run();
  EXPECT_EQ(counters_.frames.load(), 3);
  EXPECT_EQ(StatusInk(surface_), 4 * BlockText::kBoxWidth * kStatusEmHeight);
}

TEST_F(FrameLoopTest, PercentClimbsOnePointPerFrameWhileUpdating) {
  state_.UpdateState.store(UpdateStage::kDue);
  EndAfterFrames(120);
  Run();
  EXPECT_EQ(model_.percent.load(), 98);
  EXPECT_EQ(surface_.Pixel(30 + 4 * 98 - 1, 120), kBarColor);
  EXPECT_EQ(surface_.Pixel(30 + 4 * 98, 120), kTrackColor);
}

TEST_F(FrameLoopTest, EndedInstallationShowsAFullBarOnTheLastFrame) {
  model_.percent.store(98);
  state_.UpdateState.store(UpdateStage::kEnded);
  state_.ReceivedBytes.store(1234.0f);
  state_.ExpectedPackageSize.store(1234.0f);
  state_.WindowState.store(WindowStage::kEnd);
  Run();
  EXPECT_EQ(model_.percent.load(), 100);
  EXPECT_EQ(surface_.Pixel(429, 149), kBarColor);
}

TEST_F(FrameLoopTest, AResetByTheSessionStartsTheClimbAgain) {
  state_.UpdateState.store(UpdateStage::kDue);
  model_.percent.store(60);
  window_.afterWait = [this](FakeWindow& window) {
    if (window.presented.size() == 3) {
      EXPECT_EQ(model_.percent.load(), 63);
      model_.percent.store(0);  // what the session does on an announcement
    }
    if (window.presented.size() == 5) state_.WindowState.store(WindowStage::kEnd);
  };
  Run();
  EXPECT_EQ(counters_.frames.load(), 6);
  EXPECT_EQ(model_.percent.load(), 3);
}

TEST(AdvancePercent, StoresAndReturnsTheNextValue) {
  RunState state;
  ProgressModel model;
  state.UpdateState.store(UpdateStage::kDue);
  model.percent.store(97);
  EXPECT_EQ(AdvancePercent(model, state.Snapshot()), 98);
  EXPECT_EQ(AdvancePercent(model, state.Snapshot()), 98);
  EXPECT_EQ(model.percent.load(), 98);
  state.UpdateState.store(UpdateStage::kNotDue);
  model.percent.store(0);
  EXPECT_EQ(AdvancePercent(model, state.Snapshot()), 0);
}

TEST(AdvancePercent, FollowsTheSnapshotNotTheStateAfterIt) {
  RunState state;
  ProgressModel model;
  state.UpdateState.store(UpdateStage::kDue);
  state.ExpectedPackageSize.store(1000.0f);
  state.ReceivedBytes.store(500.0f);
  const RunSnapshot snapshot = state.Snapshot();
  state.UpdateState.store(UpdateStage::kEnded);
  state.ReceivedBytes.store(1000.0f);
  EXPECT_EQ(AdvancePercent(model, snapshot), 49);
  EXPECT_EQ(AdvancePercent(model, state.Snapshot()), 100);
}

TEST_F(FrameLoopTest, FramesArePresentedOneSlotApart) {
  EndAfterFrames(31);
  Run();
  ASSERT_EQ(window_.presented.size(), 31u);
  // The first frame is shown at once; each following one at its slot, counted from the first.
  const int64_t start = window_.presented[0];
  for (size_t i = 1; i < window_.presented.size(); ++i) {
    EXPECT_EQ(window_.presented[i], start + static_cast<int64_t>(i) * kSecond / 30) << i;
  }
  EXPECT_EQ(window_.presented[30] - start, kSecond);  // 30 frames a second, no drift
}

TEST_F(FrameLoopTest, NothingIsAllocatedPerFrame) {
  text_.recording = false;
  state_.statusLine.Set("Connecting the update server...");
  state_.UpdateState.store(UpdateStage::kDue);
  window_.presented.reserve(1000);  // the fake's own record must not count
  window_.afterWait = [this](FakeWindow& window) {
    if (window.presented.size() == 1) testing::StartCountingAllocations();  // after the first frame
    if (window.presented.size() == 200) state_.WindowState.store(WindowStage::kEnd);
  };
  Run();
  const long allocations = testing::StopCountingAllocations();
  EXPECT_EQ(counters_.frames.load(), 201);
  EXPECT_EQ(allocations, 0);
}

// Frame slots against the pacer directly, with times chosen by the test.
TEST(FramePacer, SlotsLie33MillisecondsApartFromTheFirstFrame) {
  FramePacer pacer(30);
  const int64_t start = 5000000000;
  EXPECT_EQ(pacer.NextFrameAt(start), start + kSlot);
  // A frame ready early waits for its slot; the slot does not move with the frame's time.
  EXPECT_EQ(pacer.NextFrameAt(start + kSlot + 1000), start + 2 * kSecond / 30);
  EXPECT_EQ(pacer.NextFrameAt(start + 2 * kSlot + 10), start + 3 * kSecond / 30);
  EXPECT_EQ(pacer.NextFrameAt(start + 3 * kSlot), start + 4 * kSecond / 30);
}

TEST(FramePacer, LateFramesDoNotWaitAndCatchUpAShortDelay) {
  FramePacer pacer(30);
  const int64_t start = 0;
  EXPECT_EQ(pacer.NextFrameAt(start), kSlot);
  // Stalled for five slots: the frames due meanwhile run without waiting, then pacing resumes.
  int64_t now = start + 6 * kSecond / 30;
  int unwaited = 0;
  for (int frame = 0; frame < 20; ++frame) {
    const int64_t due = pacer.NextFrameAt(now);
    if (due <= now) {
      ++unwaited;
    } else {
      now = due;
    }
  }
  EXPECT_EQ(unwaited, 5);
}

TEST(FramePacer, AStallOfMoreThanTenSlotsStartsTheSlotsAgain) {
  FramePacer pacer(30);
  EXPECT_EQ(pacer.NextFrameAt(0), kSlot);
  // A second-long stall (30 slots): the late frame goes on at once, and the next slots
  // count from now; no burst of frames to make up for the missed ones.
  const int64_t resumed = kSlot + kSecond;
  EXPECT_EQ(pacer.NextFrameAt(resumed), resumed + kSlot);
  EXPECT_EQ(pacer.NextFrameAt(resumed + kSlot), resumed + 2 * kSecond / 30);
  EXPECT_EQ(pacer.NextFrameAt(resumed + 2 * kSlot + 5), resumed + 3 * kSecond / 30);
}

TEST(FramePacer, TenSlotsBehindStillCatchesUpMoreStartsAgain) {
  {
    FramePacer pacer(30);
    pacer.NextFrameAt(0);
    const int64_t due = 2 * kSecond / 30;
    const int64_t tenBehind = due + 10 * kSecond / 30;  // exactly ten slots late
    EXPECT_EQ(pacer.NextFrameAt(tenBehind), due);
  }
  {
    FramePacer pacer(30);
    pacer.NextFrameAt(0);
    const int64_t due = 2 * kSecond / 30;
    const int64_t moreThanTen = due + 10 * kSecond / 30 + 1;
    EXPECT_EQ(pacer.NextFrameAt(moreThanTen), moreThanTen + kSlot);
  }
}

TEST_F(FrameLoopTest, NoBurstOfFramesAfterAStall) {
  // One wait takes a whole second (the machine stalled): the frames after it keep 33 ms apart.
  window_.afterWait = [this](FakeWindow& window) {
    if (window.presented.size() == 3) g_now += kSecond;
    if (window.presented.size() == 10) state_.WindowState.store(WindowStage::kEnd);
  };
  Run();
  ASSERT_EQ(window_.presented.size(), 10u);
  for (size_t i = 4; i < window_.presented.size(); ++i) {
    EXPECT_GE(window_.presented[i] - window_.presented[i - 1], kSlot) << i;
  }
}

}  // namespace
}  // namespace qx
