// A software drawing surface of 24-bit pixels (0xRRGGBB), the window's face and its images.
// Every operation cuts what falls outside the surface; none of them allocates.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/text.h"

namespace qx {

using Color = uint32_t;  // 0xRRGGBB

class Canvas {
 public:
  // A surface of `width` × `height` pixels, all 0 (black). Negative sizes count as 0.
  Canvas(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  // Rows of `width()` pixels, top to bottom.
  const uint32_t* pixels() const { return pixels_.data(); }
  // The pixel at (x, y); (x, y) must lie on the surface.
  Color Pixel(int x, int y) const { return pixels_[static_cast<size_t>(y) * width_ + x]; }

  // Fills the pixels from left to right - 1 and from top to bottom - 1.
  void FillRect(int left, int top, int right, int bottom, Color color);
  void Clear(Color color) { FillRect(0, 0, width_, height_, color); }

  // Copies the whole of `image` with its top-left corner at (x, y), replacing the pixels.
  void PutImage(int x, int y, const Canvas& image);

  // A solid 1-pixel line from (x1, y1) up to, but not including, (x2, y2).
  void DrawLine(int x1, int y1, int x2, int y2, Color color);

  // Blends `color` into the surface by an 8-bit coverage mask (255 replaces the pixel, 0
  // leaves it) whose top-left pixel goes to (left, top); rows are `pitch` bytes apart.
  void BlendMask(int left, int top, const uint8_t* coverage, int width, int height, int pitch, Color color);

 private:
  uint32_t* Row(int y) { return pixels_.data() + static_cast<size_t>(y) * width_; }

  int width_;
  int height_;
  std::vector<uint32_t> pixels_;
};

// Hands the glyphs of a text renderer to a canvas in one colour: text drawn with a
// transparent background, only the glyphs change pixels.
class CanvasGlyphPainter final : public platform::GlyphPainter {
 public:
  CanvasGlyphPainter(Canvas& canvas, Color color) : canvas_(canvas), color_(color) {}
  void PaintGlyph(int left, int top, const uint8_t* coverage, int width, int height, int pitch) override {
    canvas_.BlendMask(left, top, coverage, width, height, pitch, color_);
  }

 private:
  Canvas& canvas_;
  Color color_;
};

}  // namespace qx
