/*
 * Pins the rules behind the progress window that need no drawing: how the percentage moves from
 * one frame to the next, how it is written, which first message a language gets and where the
 * window is placed. Each rule is called with plain values and compared with a table or a short
 * loop, so the tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "state/run_state.h"
#include "ui/progress_frame.h"

namespace qx {
namespace {

// NaN compares unequal to everything, itself included, so it stands for a size that can never
// match.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// One call of NextPercent: the percentage now shown, the stage and the two byte counts go in, and
// next is the percentage expected back.
struct PercentCase {
  const char* name;
  int32_t percent;
  UpdateStage stage;
  float received;
  float expected;
  int32_t next;
};

TEST(NextPercent, FollowsTheRunState) {
  // While updating with a usable size the target is 98 * received / expected, cut to a whole
  // number: 900 of 1000 gives 88.2, so 88. It never falls and stops at 98. After the end it climbs
  // by one to 99 until the sizes are equal, then goes to 100 at once. From 16777216 on,
  // neighbouring floats are 2 apart, which makes the one-ulp case the closest possible mismatch.
  const PercentCase cases[] = {
      {"checking holds 0", 0, UpdateStage::kChecking, 0, -1, 0},
      {"checking holds any value", 40, UpdateStage::kChecking, 0, -1, 40},
      {"no update holds 0", 0, UpdateStage::kNotDue, 5, 5, 0},
      {"updating follows the bytes", 0, UpdateStage::kDue, 500, 1000, 49},
      {"updating jumps with the bytes", 3, UpdateStage::kDue, 900, 1000, 88},
      {"updating never moves back", 60, UpdateStage::kDue, 100, 1000, 60},
      {"updating shows 98 for the whole body", 40, UpdateStage::kDue, 1000, 1000, 98},
      {"updating stays at 98 past the announced size", 98, UpdateStage::kDue, 2000, 1000, 98},
      {"updating holds 0 before any byte", 0, UpdateStage::kDue, 0, 1000, 0},
      {"without a size it climbs one point", 0, UpdateStage::kDue, 0, 0, 1},
      {"without a size it climbs whatever the bytes say", 50, UpdateStage::kDue, 1000, -1, 51},
      {"a NaN size climbs", 97, UpdateStage::kDue, 5, kNaN, 98},
      {"an infinite size climbs", 97, UpdateStage::kDue, 5, std::numeric_limits<float>::infinity(), 98},
      {"without a size it halts at 98", 98, UpdateStage::kDue, 1000, 0, 98},
      {"ended climbs while sizes differ", 98, UpdateStage::kEnded, 10, 20, 99},
      {"ended halts at 99 while sizes differ", 99, UpdateStage::kEnded, 10, 20, 99},
      {"ended completes on equal sizes", 99, UpdateStage::kEnded, 20, 20, 100},
      {"ended completes from 0", 0, UpdateStage::kEnded, 7, 7, 100},
      {"ended completes from 57", 57, UpdateStage::kEnded, 7, 7, 100},
      {"ended stays at 100", 100, UpdateStage::kEnded, 7, 7, 100},
      {"ended with -1 and 0 bytes differs", 98, UpdateStage::kEnded, 0, -1, 99},
      {"a float one ulp apart is not equal", 99, UpdateStage::kEnded, 16777216.0f, 16777218.0f, 99},
      {"NaN received equals nothing", 99, UpdateStage::kEnded, kNaN, 5, 99},
      {"NaN expected equals nothing", 99, UpdateStage::kEnded, 5, kNaN, 99},
      {"NaN equals not even NaN", 99, UpdateStage::kEnded, kNaN, kNaN, 99},
      {"zero equals negative zero", 99, UpdateStage::kEnded, 0.0f, -0.0f, 100},
      {"an unknown state holds", 30, static_cast<UpdateStage>(7), 1, 1, 30},
  };
  for (const PercentCase& c : cases) {
    EXPECT_EQ(NextPercent(c.percent, c.stage, c.received, c.expected), c.next) << c.name;
  }
}

TEST(NextPercent, UpdatingReaches98AfterExactly98Frames) {
  int32_t percent = 0;
  int frames = 0;
  // The bound of 1000 frames turns a percentage that stops climbing into a failed expectation
  // instead of an endless loop.
  while (percent < 98 && frames < 1000) {
    percent = NextPercent(percent, UpdateStage::kDue, 0, 0);
    ++frames;
  }
  EXPECT_EQ(frames, 98);
  EXPECT_EQ(NextPercent(percent, UpdateStage::kDue, 0, 0), 98);
}

TEST(PercentText, FormatsWithAPercentSign) {
  const struct {
    int32_t percent;
    const char* text;
  } cases[] = {{0, "0%"}, {1, "1%"}, {57, "57%"}, {98, "98%"}, {100, "100%"}};
  for (const auto& c : cases) {
    char text[kPercentTextSize];
    // Filling the buffer first means the terminating zero must come from FormatPercentText, not
    // from a zero that happened to be in memory.
    std::memset(text, 'x', sizeof text);
    FormatPercentText(c.percent, text);
    EXPECT_STREQ(text, c.text);
  }
}

TEST(FirstStatusMessage, ChineseOnlyFor2052) {
  EXPECT_STREQ(FirstStatusMessage(2052),
               "\xD5\xFD\xD4\xDA\xC1\xAC\xBD\xD3\xB8\xFC\xD0\xC2\xB7\xFE\xCE\xF1\xC6\xF7\xA1\xAD\xA1\xAD");
  // 0x10804 has the same low 16 bits as 2052 (0x0804), so the whole 32-bit value has to be
  // compared. 1028 is another Chinese identifier and still gets the English text.
  for (int32_t language : {1033, 0, -1, 2051, 2053, 1028, 0x10804}) {
    EXPECT_STREQ(FirstStatusMessage(language), "Connecting the update server...") << language;
  }
}

// For a 500 by 200 window, 1365 gives (1365 - 500) / 2 = 432.5, cut to 432. A screen smaller than
// the window gives a negative origin, which is not clamped to 0.
TEST(WindowOrigin, CentresOnTheScreenWithTruncatedHalves) {
  const struct {
    int width, height, x, y;
  } cases[] = {
      {1920, 1080, 710, 440}, {1366, 768, 433, 284}, {1365, 769, 432, 284},
      {500, 200, 0, 0},       {400, 100, -50, -50},
  };
  for (const auto& c : cases) {
    const ScreenPoint origin = WindowOrigin(c.width, c.height);
    EXPECT_EQ(origin.x, c.x) << c.width << "x" << c.height;
    EXPECT_EQ(origin.y, c.y) << c.width << "x" << c.height;
  }
}

}  // namespace
}  // namespace qx
