#include "ui/progress_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "ui/progress_model.h"
#include "unit/ui/block_text.h"

namespace qx {
namespace {

// With right and bottom excluded, width is right - left and height is bottom - top. The bar at 1
// percent, {30, 120, 34, 150}, is therefore 4 by 30, and {0, 0, 0, 0} has area 0.
struct Box {
  int left, top, right, bottom;  // right and bottom excluded
  bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
};

// The box of every pixel of `canvas` in `color`; {0, 0, 0, 0} when there is none.
Box BoundsOf(const Canvas& canvas, Color color) {
  Box box{canvas.width(), canvas.height(), 0, 0};
  bool any = false;
  for (int y = 0; y < canvas.height(); ++y) {
    for (int x = 0; x < canvas.width(); ++x) {
      if (canvas.Pixel(x, y) != color) continue;
      any = true;
      box = {std::min(box.left, x), std::min(box.top, y), std::max(box.right, x + 1),
             std::max(box.bottom, y + 1)};
    }
  }
  return any ? box : Box{0, 0, 0, 0};
}

int CountOf(const Canvas& canvas, Color color) {
  int count = 0;
  for (int y = 0; y < canvas.height(); ++y) {
    // The comparison adds 1 or 0. It is exact, so a pixel of a blended shade would not count.
    for (int x = 0; x < canvas.width(); ++x) count += canvas.Pixel(x, y) == color;
  }
  return count;
}

class ProgressFrameTest : public ::testing::Test {
 protected:
  // The percentage goes straight to DrawProgressFrame; model_.percent is not set. The result
  // refers to surface_, so check a frame before drawing the next one.
  Canvas& Draw(int32_t percent, const char* status = "Connecting the update server...") {
    char percentText[kPercentTextSize];
    FormatPercentText(percent, percentText);
    DrawProgressFrame(surface_, model_, percent, status, percentText, &text_);
    return surface_;
  }

  ProgressModel model_;
  BlockText text_;
  Canvas surface_{kWindowWidth, kWindowHeight};
};

// The window's look: the places and sizes the tests below expect, and its colours.
TEST(ProgressFrameLook, SizesPlacesAndColours) {
  const struct {
    const char* name;
    long long value;
    long long expected;
  } cases[] = {
      {"window width", kWindowWidth, 500},
      {"window height", kWindowHeight, 200},
      {"panel width", kPanelWidth, 500},
      {"panel height", kPanelHeight, 200},
      {"track width", kTrackWidth, 400},
      {"track height", kTrackHeight, 30},
      {"track left", kTrackLeft, 30},
      {"track top", kTrackTop, 120},
      {"status left", kStatusLeft, 30},
      {"status top", kStatusTop, 45},
      {"status em height", kStatusEmHeight, 16},
      {"percent left", kPercentLeft, 445},
      {"percent top", kPercentTop, 125},
      {"percent em height", kPercentEmHeight, 13},
      {"bar pixels per percent", kBarPixelsPerPercent, 4},
      {"surface background", kSurfaceBackground, 0xEBEBEC},
      {"panel colour", kPanelColor, 0x151515},
      {"track colour", kTrackColor, 0x272727},
      {"text colour", kTextColor, 0xFCFCFC},
      {"bar colour", kBarColor, 0x00A800},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value, c.expected) << c.name;
  EXPECT_STREQ(kFaceName, "\xCE\xA2\xC8\xED\xD1\xC5\xBA\xDA");  // "微软雅黑" in GBK
}

// Nothing is drawn here: constructing the model must already have filled both images. A colour
// count equal to width times height proves that no pixel was missed.
TEST_F(ProgressFrameTest, ModelImagesAreFilledOnce) {
  EXPECT_EQ(model_.panel.width(), kPanelWidth);
  EXPECT_EQ(model_.panel.height(), kPanelHeight);
  EXPECT_EQ(CountOf(model_.panel, kPanelColor), kPanelWidth * kPanelHeight);
  EXPECT_EQ(model_.track.width(), kTrackWidth);
  EXPECT_EQ(model_.track.height(), kTrackHeight);
  EXPECT_EQ(CountOf(model_.track, kTrackColor), kTrackWidth * kTrackHeight);
  EXPECT_EQ(model_.percent.load(), 0);
}

TEST_F(ProgressFrameTest, BarFollowsThePercentage) {
  const struct {
    int32_t percent;
    Box bar;
  } cases[] = {
      {0, {0, 0, 0, 0}},         {1, {30, 120, 34, 150}},    {50, {30, 120, 230, 150}},
      {98, {30, 120, 422, 150}}, {100, {30, 120, 430, 150}},
  };
  for (const auto& c : cases) {
    const Canvas& frame = Draw(c.percent);
    const Box bar = BoundsOf(frame, kBarColor);
    EXPECT_EQ(bar.left, c.bar.left) << c.percent;
    EXPECT_EQ(bar.top, c.bar.top) << c.percent;
    EXPECT_EQ(bar.right, c.bar.right) << c.percent;
    EXPECT_EQ(bar.bottom, c.bar.bottom) << c.percent;
    // Solid: every pixel of its box, and the track shows where the bar is not.
    EXPECT_EQ(CountOf(frame, kBarColor), (c.bar.right - c.bar.left) * (c.bar.bottom - c.bar.top))
        << c.percent;
    EXPECT_EQ(CountOf(frame, kTrackColor), kTrackWidth * kTrackHeight - CountOf(frame, kBarColor))
        << c.percent;
  }
}

TEST_F(ProgressFrameTest, PanelCoversTheBackgroundAndTrackSitsAt30And120) {
  const Canvas& frame = Draw(0);
  EXPECT_EQ(CountOf(frame, kSurfaceBackground), 0);
  const Box track = BoundsOf(frame, kTrackColor);
  EXPECT_EQ(track.left, 30);
  EXPECT_EQ(track.top, 120);
  EXPECT_EQ(track.right, 430);
  EXPECT_EQ(track.bottom, 150);
  for (auto [x, y] : std::vector<std::pair<int, int>>{
           {0, 0}, {499, 0}, {0, 199}, {499, 199}, {29, 120}, {430, 149}, {30, 119}, {30, 150}}) {
    EXPECT_EQ(frame.Pixel(x, y), kPanelColor) << x << "," << y;
  }
}

TEST_F(ProgressFrameTest, TextsAreDrawnAtTheirPlacesWithTheirFonts) {
  const Canvas& frame = Draw(0, "ab");
  // "ab" at (30, 45), 16 high; "0%" at (445, 125), 13 high.
  EXPECT_EQ(frame.Pixel(30, 45), kTextColor);
  EXPECT_EQ(frame.Pixel(43, 60), kTextColor);
  EXPECT_EQ(frame.Pixel(43, 61), kPanelColor);
  EXPECT_EQ(frame.Pixel(445, 125), kTextColor);
  EXPECT_EQ(frame.Pixel(458, 137), kTextColor);
  EXPECT_EQ(frame.Pixel(458, 138), kPanelColor);
  EXPECT_EQ(CountOf(frame, kTextColor), 2 * 6 * 16 + 2 * 6 * 13);
  EXPECT_EQ(text_.selections, (std::vector<std::pair<std::string, int>>{{kFaceName, kStatusEmHeight},
                                                                        {kFaceName, kPercentEmHeight}}));
}

TEST_F(ProgressFrameTest, TextIsDrawnOverTheBarAndPercentTextBesideIt) {
  // An empty status leaves the percent text as the one source of text-coloured pixels, so the
  // bounds and the count below describe it alone.
  const Canvas& frame = Draw(100, "");
  // The percent text lies right of the track; the full bar leaves it whole.
  EXPECT_EQ(BoundsOf(frame, kTextColor).left, 445);
  EXPECT_EQ(CountOf(frame, kTextColor), 4 * 6 * 13);  // "100%"
}

TEST_F(ProgressFrameTest, LongStatusIsCutAtTheRightEdge) {
  const std::string longLine(70, 'x');  // 70 boxes would reach x = 582
  const Canvas& frame = Draw(0, longLine.c_str());
  // Box n starts at 30 + 8 * (n - 1). The 59th starts at 494 and just fits; the 60th would start
  // at 502, outside the canvas.
  const Box text = BoundsOf(frame, kTextColor);
  EXPECT_EQ(text.left, 30);
  EXPECT_EQ(text.right, 500);
  EXPECT_EQ(frame.Pixel(499, 45), kTextColor);  // the 59th box covers 494..499
}

TEST_F(ProgressFrameTest, WithoutTextRendererOnlyTheTextsAreMissing) {
  char percentText[kPercentTextSize];
  FormatPercentText(50, percentText);
  // Calls the drawing function directly because Draw passes a renderer each time. With a null
  // renderer the bar must still come out whole: 50 * 4 * 30 = 6000 pixels.
  DrawProgressFrame(surface_, model_, 50, "status", percentText, nullptr);
  EXPECT_EQ(CountOf(surface_, kTextColor), 0);
  EXPECT_EQ(CountOf(surface_, kBarColor), 50 * kBarPixelsPerPercent * kTrackHeight);
}

}  // namespace
}  // namespace qx
