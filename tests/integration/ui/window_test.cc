// The progress window on a real (virtual) X server, looked at from a connection of the test's
// own: where it opens, its title, what it shows, its close control and its input queues.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "integration/ui/png_file.h"
#include "state/run_state.h"
#include "support/x11_probe.h"
#include "ui/progress_frame.h"
#include "ui/progress_model.h"
#include "ui/progress_window.h"

namespace qx {
namespace {

using testing::X11Probe;
using testing::Xvfb;

// Odd sizes, so the centring shows that halves are truncated: (683 - 250, 384 - 100).
constexpr int kScreenWidth = 1367;
constexpr int kScreenHeight = 769;
constexpr int kExpectedX = 433;
constexpr int kExpectedY = 284;

Xvfb* g_server = nullptr;
bool g_serverUp = false;

class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_server = new Xvfb();
    g_serverUp = g_server->Start(kScreenWidth, kScreenHeight);
    if (g_serverUp) setenv("DISPLAY", g_server->display().c_str(), 1);
  }
  void TearDown() override { g_server->Stop(); }
};
::testing::Environment* const kXvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

// Polls `condition` until it holds or `seconds` have passed.
bool WaitFor(const std::function<bool()>& condition, int seconds = 20) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool IsBright(uint32_t pixel) {
  return ((pixel >> 16) & 0xFF) > 0x80 && ((pixel >> 8) & 0xFF) > 0x80 && (pixel & 0xFF) > 0x80;
}

struct Shot {
  std::vector<uint32_t> pixels;
  uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * kWindowWidth + x]; }
  int BrightIn(int left, int top, int right, int bottom) const {
    int count = 0;
    for (int y = top; y < bottom; ++y) {
      for (int x = left; x < right; ++x) count += IsBright(At(x, y));
    }
    return count;
  }
};

std::string ArtifactPath(const std::string& name) {
  const std::string folder = std::string(QX_BIN_DIR) + "/../artifacts";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return folder + "/" + name;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_serverUp) GTEST_SKIP() << "Xvfb is not available";
    probe_ = std::make_unique<X11Probe>(g_server->display());
    ASSERT_TRUE(probe_->connected());
  }

  void Open(int32_t language) {
    progress_.Open(language);
    const ProgressWindowReport report = progress_.Report();
    ASSERT_FALSE(report.headless);
    ASSERT_NE(report.nativeHandle, 0u);
    window_ = report.nativeHandle;
  }

  // Runs the frame loop on this (the window's) thread while `side` acts from another one. The
  // loop must end by itself once `side` is done; if it has not within 20 s the test fails and
  // the worker's way out ends it.
  void RunLoopWith(const std::function<void(X11Probe&)>& side) {
    std::atomic<bool> returned{false};
    std::thread helper([&] {
      X11Probe probe(g_server->display());
      side(probe);
      if (!WaitFor([&] { return returned.load(); })) {
        ADD_FAILURE() << "the frame loop did not end";
        state_.WindowState.store(WindowStage::kEnd);
      }
    });
    progress_.RunLoop();
    returned = true;
    helper.join();
  }

  Shot Capture(X11Probe& probe) {
    return Shot{probe.Capture(kExpectedX, kExpectedY, kWindowWidth, kWindowHeight)};
  }

  // Frames drawn by this test's window.
  int64_t Frames() const { return progress_.Report().frames; }

  // Each test has a run of its own: its state, its model and its window.
  RunState state_;
  ProgressModel model_;
  ProgressWindow progress_{platform::DefaultEnv(), state_, model_};
  std::unique_ptr<X11Probe> probe_;
  unsigned long window_ = 0;
};

struct LanguageCase {
  int32_t language;
  const char* artifact;
};

class WindowLanguageTest : public WindowTest, public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(WindowLanguageTest, OpensCentredWithItsTitleAndShowsTheFirstMessage) {
  Open(GetParam().language);
  Shot shot;
  RunLoopWith([&](X11Probe& probe) {
    ASSERT_TRUE(WaitFor([&] { return Frames() >= 3; }));
    const X11Probe::Geometry geometry = probe.WindowGeometry(window_);
    EXPECT_TRUE(geometry.viewable);
    EXPECT_EQ(geometry.x, kExpectedX);
    EXPECT_EQ(geometry.y, kExpectedY);
    EXPECT_EQ(geometry.width, kWindowWidth);
    EXPECT_EQ(geometry.height, kWindowHeight);
    EXPECT_EQ(probe.WindowTitle(window_), "Quarrytone Update...");
    EXPECT_TRUE(probe.AsksForFixedSize(window_, kWindowWidth, kWindowHeight));
    EXPECT_EQ(state_.WindowState.load(), WindowStage::kRunning);
    shot = Capture(probe);
    state_.WindowState.store(WindowStage::kEnd);
  });
  ASSERT_EQ(shot.pixels.size(), static_cast<size_t>(kWindowWidth) * kWindowHeight);
  EXPECT_TRUE(testing::WritePng(ArtifactPath(GetParam().artifact), shot.pixels, kWindowWidth, kWindowHeight));

  EXPECT_EQ(shot.At(0, 0), kPanelColor);
  EXPECT_EQ(shot.At(499, 199), kPanelColor);
  EXPECT_EQ(shot.At(kTrackLeft, kTrackTop), kTrackColor);  // 0%: no bar over the track
  EXPECT_EQ(shot.At(429, 149), kTrackColor);
  // The status message on its line below y 45 and the percentage right of the track; nothing
  // bright anywhere else.
  const int status = shot.BrightIn(kStatusLeft, kStatusTop, kWindowWidth, 72);
  const int percent = shot.BrightIn(kPercentLeft, kPercentTop, kWindowWidth, kTrackTop + kTrackHeight);
  EXPECT_GT(status, 150);
  EXPECT_GT(percent, 15);
  EXPECT_EQ(shot.BrightIn(0, 0, kWindowWidth, kWindowHeight), status + percent);

  progress_.Hide();
  EXPECT_TRUE(WaitFor([&] { return !probe_->WindowGeometry(window_).viewable; }));
  EXPECT_TRUE(probe_->WindowGeometry(window_).exists);  // hidden, not destroyed
}

INSTANTIATE_TEST_SUITE_P(Languages, WindowLanguageTest,
                         ::testing::Values(LanguageCase{2052, "window-zh.png"},
                                           LanguageCase{1033, "window-en.png"}),
                         [](const ::testing::TestParamInfo<LanguageCase>& info) {
                           return info.param.language == 2052 ? std::string("Chinese")
                                                              : std::string("English");
                         });

TEST_F(WindowTest, CloseControlEndsTheLoopWithinAFrame) {
  Open(1033);
  int64_t framesAtClose = 0;
  RunLoopWith([&](X11Probe& probe) {
    ASSERT_TRUE(WaitFor([&] { return Frames() >= 3; }));
    probe.SendClose(window_);
    probe.Sync();
    framesAtClose = Frames();
  });
  EXPECT_EQ(state_.WindowState.load(), WindowStage::kEnd);
  // At most the frame being drawn when the close arrived, and one whose start raced with it.
  EXPECT_LE(Frames() - framesAtClose, 2);
  // The close control leaves the window where it is; the run sequence hides it.
  const X11Probe::Geometry geometry = probe_->WindowGeometry(window_);
  EXPECT_TRUE(geometry.exists);
  EXPECT_TRUE(geometry.viewable);
  progress_.Hide();
  EXPECT_TRUE(WaitFor([&] { return !probe_->WindowGeometry(window_).viewable; }));
}

TEST_F(WindowTest, InputNeverStallsTheLoop) {
  Open(2052);
  RunLoopWith([&](X11Probe& probe) {
    ASSERT_TRUE(WaitFor([&] { return Frames() >= 3; }));
    const Shot before = Capture(probe);
    probe.SendInput(window_, 400);  // 400 × 25 messages: keys, clicks, wheel, drags
    probe.Sync();
    EXPECT_TRUE(WaitFor([&] {
      const ProgressWindowReport report = progress_.Report();
      return report.keystrokes > 0 && report.mouseMessages > 0;
    }));
    // Frames go on after the flood, and the input changed nothing shown.
    const int64_t afterFlood = Frames();
    EXPECT_TRUE(WaitFor([&] { return Frames() >= afterFlood + 10; }));
    EXPECT_EQ(model_.percent.load(), 0);
    EXPECT_TRUE(Capture(probe).pixels == before.pixels);
    state_.WindowState.store(WindowStage::kEnd);
  });
  const ProgressWindowReport report = progress_.Report();
  EXPECT_GE(report.keystrokes, 400);
  EXPECT_GE(report.mouseMessages, 400);
  progress_.Hide();
}

TEST_F(WindowTest, OpeningAgainShowsTheSameWindowAgain) {
  Open(1033);
  const unsigned long first = window_;
  ASSERT_TRUE(WaitFor([&] { return probe_->WindowGeometry(window_).viewable; }));
  progress_.Hide();
  ASSERT_TRUE(WaitFor([&] { return !probe_->WindowGeometry(window_).viewable; }));
  Open(2052);
  EXPECT_EQ(window_, first);
  EXPECT_TRUE(WaitFor([&] { return probe_->WindowGeometry(window_).viewable; }));
  char status[kStatusLineSize];
  state_.statusLine.CopyTo(status);
  EXPECT_STREQ(status,
               "\xD5\xFD\xD4\xDA\xC1\xAC\xBD\xD3\xB8\xFC\xD0\xC2\xB7\xFE\xCE\xF1\xC6\xF7\xA1\xAD\xA1\xAD");
  progress_.Hide();
}

TEST_F(WindowTest, BarOnScreenFollowsTheRunState) {
  Open(1033);
  Shot climbing;
  Shot complete;
  RunLoopWith([&](X11Probe& probe) {
    ASSERT_TRUE(WaitFor([&] { return Frames() >= 2; }));
    // With the size announced the bar follows the received bytes: half of them, then all.
    state_.ExpectedPackageSize.store(4096.0f);
    state_.ReceivedBytes.store(2048.0f);
    state_.UpdateState.store(UpdateStage::kDue);
    ASSERT_TRUE(WaitFor([&] { return model_.percent.load() == 49; }));
    state_.ReceivedBytes.store(4096.0f);
    ASSERT_TRUE(WaitFor([&] { return model_.percent.load() == 98; }));
    const int64_t at98 = Frames();
    ASSERT_TRUE(WaitFor([&] { return Frames() >= at98 + 2; }));  // shown, not just drawn
    climbing = Capture(probe);
    state_.UpdateState.store(UpdateStage::kEnded);
    ASSERT_TRUE(WaitFor([&] { return model_.percent.load() == 100; }));
    const int64_t at100 = Frames();
    ASSERT_TRUE(WaitFor([&] { return Frames() >= at100 + 2; }));
    complete = Capture(probe);
    state_.WindowState.store(WindowStage::kEnd);
  });
  ASSERT_EQ(climbing.pixels.size(), static_cast<size_t>(kWindowWidth) * kWindowHeight);
  ASSERT_EQ(complete.pixels.size(), static_cast<size_t>(kWindowWidth) * kWindowHeight);
  EXPECT_TRUE(testing::WritePng(ArtifactPath("window-98.png"), climbing.pixels, kWindowWidth, kWindowHeight));
  EXPECT_EQ(climbing.At(kTrackLeft, kTrackTop), kBarColor);
  EXPECT_EQ(climbing.At(421, 149), kBarColor);
  EXPECT_EQ(climbing.At(kTrackLeft + 98 * kBarPixelsPerPercent, kTrackTop), kTrackColor);
  EXPECT_EQ(complete.At(429, 149), kBarColor);
  EXPECT_EQ(complete.At(430, 149), kPanelColor);
  progress_.Hide();
}

}  // namespace
}  // namespace qx
