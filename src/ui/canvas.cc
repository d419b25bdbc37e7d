/*
 * Cuts shapes to the surface and writes what remains into one row-by-row pixel array. Rectangles,
 * images and masks are cut before their loops, so the inner loops need no bounds tests; sloping
 * lines test each pixel instead. Row checks nothing itself and relies on those cuts.
 */
#include "ui/canvas.h"

#include <algorithm>
#include <cstdlib>

namespace qx {
namespace {

// Adding 127 rounds to the nearest value: source 252 over target 21 at alpha 128 gives 35050 / 255
// = 137. Inputs up to 255 give at most 255, so Blend can pack the channels without one spilling
// into the next.
uint32_t BlendChannel(uint32_t source, uint32_t target, uint32_t alpha) {
  return (source * alpha + target * (255 - alpha) + 127) / 255;
}

Color Blend(Color source, Color target, uint32_t alpha) {
  return BlendChannel((source >> 16) & 0xFF, (target >> 16) & 0xFF, alpha) << 16 |
         BlendChannel((source >> 8) & 0xFF, (target >> 8) & 0xFF, alpha) << 8 |
         BlendChannel(source & 0xFF, target & 0xFF, alpha);
}

}  // namespace

Canvas::Canvas(int width, int height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      pixels_(static_cast<size_t>(width_) * height_, 0) {}

void Canvas::FillRect(int left, int top, int right, int bottom, Color color) {
  left = std::max(left, 0);
  top = std::max(top, 0);
  right = std::min(right, width_);
  bottom = std::min(bottom, height_);
  // std::fill needs an ordered range, so an empty width must stop here; an empty height just runs
  // no loop.
  if (left >= right) return;
  for (int y = top; y < bottom; ++y) std::fill(Row(y) + left, Row(y) + right, color);
}

void Canvas::PutImage(int x, int y, const Canvas& image) {
  // Work in 64 bits: x + image width may not fit an int.
  const int64_t left = std::max<int64_t>(x, 0);
  const int64_t right = std::min<int64_t>(int64_t{x} + image.width_, width_);
  const int64_t top = std::max<int64_t>(y, 0);
  const int64_t bottom = std::min<int64_t>(int64_t{y} + image.height_, height_);
  if (left >= right || top >= bottom) return;
  for (int64_t row = top; row < bottom; ++row) {
    // Skips what was cut off at the top and left: with x = -10 each row is copied from image
    // column 10.
    const uint32_t* source = image.pixels_.data() + (row - y) * image.width_ + (left - x);
    std::copy(source, source + (right - left), Row(static_cast<int>(row)) + left);
  }
}

void Canvas::DrawLine(int x1, int y1, int x2, int y2, Color color) {
  // A line whose two ends lie beyond the same edge cannot touch the surface.
  if ((x1 < 0 && x2 < 0) || (y1 < 0 && y2 < 0) || (x1 >= width_ && x2 >= width_) ||
      (y1 >= height_ && y2 >= height_)) {
    return;
  }
  // Horizontal and vertical lines (the bar is made of them) are cut at once.
  if (y1 == y2) {
    if (x1 < x2) FillRect(x1, y1, x2, y1 + 1, color);
    // Leftward the start is still drawn and the end left out: from 5 to 2 the pixels are 3, 4 and
    // 5. Limiting x1 to the width before adding 1 keeps the sum from overflowing.
    if (x1 > x2) FillRect(x2 + 1, y1, std::min(x1, width_) + 1, y1 + 1, color);
    return;
  }
  if (x1 == x2) {
    if (y1 < y2) FillRect(x1, y1, x1 + 1, y2, color);
    if (y1 > y2) FillRect(x1, y2 + 1, x1 + 1, std::min(y1, height_) + 1, color);
    return;
  }
  // Bresenham over 64-bit steps; the end point itself is left out.
  const int64_t dx = std::llabs(int64_t{x2} - x1);
  const int64_t dy = -std::llabs(int64_t{y2} - y1);
  const int stepX = x1 < x2 ? 1 : -1;
  const int stepY = y1 < y2 ? 1 : -1;
  int64_t error = dx + dy;
  int64_t x = x1;
  int64_t y = y1;
  bool entered = false;
  while (x != x2 || y != y2) {
    const bool inside = x >= 0 && x < width_ && y >= 0 && y < height_;
    if (inside) {
      Row(static_cast<int>(y))[x] = color;
      entered = true;
    } else if (entered) {
      return;  // a straight line that has left the surface does not come back
    }
    // Both tests use the error from before either update, so one pass may step diagonally. From
    // (0, 0) to (3, 1) the error starts at 2 and the pixels are (0, 0), (1, 0) and (2, 1).
    const int64_t twice = 2 * error;
    if (twice >= dy) {
      error += dy;
      x += stepX;
    }
    if (twice <= dx) {
      error += dx;
      y += stepY;
    }
  }
}

void Canvas::BlendMask(int left, int top, const uint8_t* coverage, int width, int height, int pitch,
                       Color color) {
  // The limits count mask columns and rows, not surface ones: with left = -3 drawing starts at
  // mask column 3, which lands on x = 0.
  const int64_t fromX = std::max<int64_t>(0, -int64_t{left});
  const int64_t toX = std::min<int64_t>(width, int64_t{width_} - left);
  const int64_t fromY = std::max<int64_t>(0, -int64_t{top});
  const int64_t toY = std::min<int64_t>(height, int64_t{height_} - top);
  for (int64_t row = fromY; row < toY; ++row) {
    const uint8_t* mask = coverage + row * pitch;
    uint32_t* target = Row(static_cast<int>(top + row)) + left;
    for (int64_t column = fromX; column < toX; ++column) {
      const uint32_t alpha = mask[column];
      if (alpha == 255) {
        target[column] = color;
      } else if (alpha != 0) {
        target[column] = Blend(color, target[column], alpha);
      }
    }
  }
}

}  // namespace qx
