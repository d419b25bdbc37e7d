#include "ui/canvas.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <utility>
#include <vector>

namespace qx {
namespace {

using Points = std::set<std::pair<int, int>>;

// The points of `canvas` that hold `color`.
Points PointsOf(const Canvas& canvas, Color color) {
  Points points;
  for (int y = 0; y < canvas.height(); ++y) {
    for (int x = 0; x < canvas.width(); ++x) {
      // A set drops order and repeats, so line cases may list points in drawing direction, and a
      // pixel drawn twice looks the same as one drawn once.
      if (canvas.Pixel(x, y) == color) points.insert({x, y});
    }
  }
  return points;
}

// Right and bottom are exclusive, as in FillRect: Rect(6, 4, 8, 6) holds the four points with x 6
// to 7 and y 4 to 5.
Points Rect(int left, int top, int right, int bottom) {
  Points points;
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) points.insert({x, y});
  }
  return points;
}

// Must differ from 0, the colour of a new canvas, or untouched pixels would count as drawn.
constexpr Color kInk = 0x123456;

TEST(Canvas, StartsBlackAndFillsRightAndBottomExclusive) {
  Canvas canvas(8, 6);
  EXPECT_EQ(PointsOf(canvas, 0).size(), 48u);
  canvas.FillRect(1, 2, 4, 5, kInk);
  EXPECT_EQ(PointsOf(canvas, kInk), Rect(1, 2, 4, 5));
  canvas.Clear(0xEBEBEC);
  EXPECT_EQ(PointsOf(canvas, 0xEBEBEC).size(), 48u);
}

TEST(Canvas, FillIsCutAtTheEdges) {
  const struct {
    int left, top, right, bottom;
    Points expected;
  } cases[] = {
      {-5, -5, 2, 2, Rect(0, 0, 2, 2)},
      {6, 4, 100, 100, Rect(6, 4, 8, 6)},
      {INT_MIN, INT_MIN, INT_MAX, INT_MAX, Rect(0, 0, 8, 6)},
      {3, 3, 3, 5, {}},    // empty width
      {5, 1, 2, 4, {}},    // right before left
      {9, 0, 12, 6, {}},   // wholly right of the surface
      {0, -9, 8, -1, {}},  // wholly above
  };
  for (const auto& c : cases) {
    Canvas canvas(8, 6);
    canvas.FillRect(c.left, c.top, c.right, c.bottom, kInk);
    EXPECT_EQ(PointsOf(canvas, kInk), c.expected)
        << c.left << "," << c.top << "," << c.right << "," << c.bottom;
  }
}

TEST(Canvas, PutImageCopiesEveryPixelAndIsCut) {
  Canvas image(3, 2);
  image.FillRect(0, 0, 3, 2, 0x111111);
  image.FillRect(2, 1, 3, 2, 0x222222);  // marks the bottom-right corner
  Canvas canvas(8, 6);
  canvas.Clear(0xEBEBEC);
  canvas.PutImage(2, 1, image);
  EXPECT_EQ(PointsOf(canvas, 0x111111), (Points{{2, 1}, {3, 1}, {4, 1}, {2, 2}, {3, 2}}));
  EXPECT_EQ(PointsOf(canvas, 0x222222), (Points{{4, 2}}));
  // The image's six pixels replaced background; the other 42 must be untouched.
  EXPECT_EQ(PointsOf(canvas, 0xEBEBEC).size(), 48u - 6u);

  // Hanging over the top-left corner: only the image's bottom-right part lands.
  Canvas cut(8, 6);
  cut.PutImage(-2, -1, image);
  // Image pixel (2, 1) lands at (2 - 2, 1 - 1) = (0, 0); the five others fall outside.
  EXPECT_EQ(PointsOf(cut, 0x222222), (Points{{0, 0}}));
  EXPECT_EQ(PointsOf(cut, 0x111111), Points{});

  // Hanging over the bottom-right corner, and wholly outside.
  Canvas far(8, 6);
  far.PutImage(7, 5, image);
  EXPECT_EQ(PointsOf(far, 0x111111), (Points{{7, 5}}));
  far.PutImage(8, 0, image);
  // Adding the image's size to INT_MAX would overflow an int, so the cut has to cope with such
  // positions.
  far.PutImage(INT_MAX, INT_MAX, image);
  far.PutImage(INT_MIN, 0, image);
  // Only the pixel from the first call is no longer black, 48 - 1; the three later calls must add
  // nothing.
  EXPECT_EQ(PointsOf(far, 0).size(), 47u);
}

TEST(Canvas, PutImageReplacesRatherThanBlends) {
  Canvas image(2, 2);  // black
  Canvas canvas(4, 4);
  canvas.Clear(0xFFFFFF);
  canvas.PutImage(1, 1, image);
  // Black is copied like any other colour: 0 does not mean transparent.
  EXPECT_EQ(PointsOf(canvas, 0), Rect(1, 1, 3, 3));
}

struct LineCase {
  const char* name;
  int x1, y1, x2, y2;
  Points expected;
};

// A line covers its start but not its end, so joined segments don't share a pixel. In the shallow
// case y is x / 3 rounded to nearest: x = 2 gives 0.67, hence row 1, and x = 5 gives 1.67, hence
// row 2.
TEST(Canvas, LinesLeaveOutTheirEndPoint) {
  const LineCase cases[] = {
      {"horizontal right", 1, 2, 5, 2, {{1, 2}, {2, 2}, {3, 2}, {4, 2}}},
      {"horizontal left", 5, 2, 1, 2, {{5, 2}, {4, 2}, {3, 2}, {2, 2}}},
      {"vertical down", 3, 0, 3, 3, {{3, 0}, {3, 1}, {3, 2}}},
      {"vertical up", 3, 3, 3, 0, {{3, 3}, {3, 2}, {3, 1}}},
      {"zero length draws nothing", 4, 4, 4, 4, {}},
      {"one step", 4, 4, 5, 4, {{4, 4}}},
      {"diagonal", 0, 0, 4, 4, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
      {"anti-diagonal", 4, 0, 0, 4, {{4, 0}, {3, 1}, {2, 2}, {1, 3}}},
      {"shallow", 0, 0, 6, 2, {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 1}, {5, 2}}},
      {"steep", 0, 0, 2, 6, {{0, 0}, {0, 1}, {1, 2}, {1, 3}, {1, 4}, {2, 5}}},
  };
  for (const LineCase& c : cases) {
    Canvas canvas(8, 8);
    canvas.DrawLine(c.x1, c.y1, c.x2, c.y2, kInk);
    EXPECT_EQ(PointsOf(canvas, kInk), c.expected) << c.name;
  }
}

TEST(Canvas, LinesAreCutAtTheEdges) {
  const LineCase cases[] = {
      {"from left of the surface", -3, 1, 3, 1, {{0, 1}, {1, 1}, {2, 1}}},
      {"to beyond the right edge", 5, 1, 100, 1, {{5, 1}, {6, 1}, {7, 1}}},
      {"from beyond the right edge leftwards", 100, 1, 5, 1, {{7, 1}, {6, 1}}},
      {"across the whole surface", INT_MIN, 0, INT_MAX, 0, Rect(0, 0, 8, 1)},
      {"vertical across", 2, -10, 2, 10, Rect(2, 0, 3, 8)},
      {"below the surface", 0, 8, 8, 8, {}},
      {"left of the surface", -1, 0, -1, 8, {}},
      {"diagonal entering and leaving",
       -2,
       -2,
       10,
       10,
       {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}}},
      {"diagonal passing a corner outside", -4, 3, 3, -4, {}},
  };
  for (const LineCase& c : cases) {
    Canvas canvas(8, 8);
    canvas.DrawLine(c.x1, c.y1, c.x2, c.y2, kInk);
    EXPECT_EQ(PointsOf(canvas, kInk), c.expected) << c.name;
  }
}

TEST(Canvas, MaskBlendsByCoverageAndIsCut) {
  // A 3 × 2 mask: full, half, none / none, full, quarter.
  const uint8_t mask[] = {255, 128, 0, 99, /* padding */ 0, 255, 64, 99};
  Canvas canvas(4, 3);
  canvas.Clear(0x000000);
  // The rows are 4 bytes apart but 3 wide, so the 99 at the end of each row must never be drawn.
  canvas.BlendMask(1, 1, mask, 3, 2, 4, 0xFFFFFF);
  EXPECT_EQ(canvas.Pixel(1, 1), 0xFFFFFFu);
  EXPECT_EQ(canvas.Pixel(2, 1), 0x808080u);  // (255 * 128 + 127) / 255 = 128
  EXPECT_EQ(canvas.Pixel(3, 1), 0x000000u);
  EXPECT_EQ(canvas.Pixel(1, 2), 0x000000u);
  EXPECT_EQ(canvas.Pixel(2, 2), 0xFFFFFFu);
  EXPECT_EQ(canvas.Pixel(3, 2), 0x404040u);
  // Four mask bytes within the width are nonzero; zero coverage leaves the pixel as it was.
  EXPECT_EQ(PointsOf(canvas, 0).size(), 12u - 4u);

  // Half of it over the left edge and the bottom edge; nothing is written elsewhere.
  Canvas cut(4, 3);
  cut.BlendMask(-1, 2, mask, 3, 2, 4, 0xFFFFFF);
  // Mask column 0 is cut at the left and row 1 at the bottom, which leaves coverages 128 and 0 for
  // (0, 2) and (1, 2), so one pixel changes.
  EXPECT_EQ(cut.Pixel(0, 2), 0x808080u);
  EXPECT_EQ(PointsOf(cut, 0).size(), 11u);
  cut.BlendMask(INT_MAX, INT_MAX, mask, 3, 2, 4, 0xFFFFFF);
  cut.BlendMask(INT_MIN, INT_MIN, mask, 3, 2, 4, 0xFFFFFF);
  EXPECT_EQ(PointsOf(cut, 0).size(), 11u);
}

TEST(Canvas, MaskBlendsEachChannelApart) {
  const uint8_t half = 128;
  Canvas canvas(1, 1);
  canvas.Clear(0x102030);
  canvas.BlendMask(0, 0, &half, 1, 1, 1, 0xFCFCFC);
  // (c * 128 + t * 127 + 127) / 255 per channel.
  const auto blend = [](uint32_t c, uint32_t t) { return (c * 128 + t * 127 + 127) / 255; };
  // The channels come to 134, 142 and 150, that is 0x868E96; unequal background channels would
  // reveal a mix-up or a carry between them.
  EXPECT_EQ(canvas.Pixel(0, 0), blend(0xFC, 0x10) << 16 | blend(0xFC, 0x20) << 8 | blend(0xFC, 0x30));
}

}  // namespace
}  // namespace qx
