// Text service: draws 8-bit texts (ASCII, or GBK for Chinese) with a system font, handing each
// glyph to the caller as a coverage mask, so any drawing surface can take them.
#pragma once

#include <cstdint>
#include <memory>

namespace qx::platform {

// Receives the glyphs of a text. `coverage` holds `height` rows of `width` values 0..255, rows
// `pitch` bytes apart; (left, top) is where its top-left pixel goes. The mask may reach beyond
// the receiver's surface; cutting it off is the receiver's job.
class GlyphPainter {
 public:
  virtual void PaintGlyph(int left, int top, const uint8_t* coverage, int width, int height, int pitch) = 0;

 protected:
  ~GlyphPainter() = default;
};

class TextRenderer {
 public:
  virtual ~TextRenderer() = default;

  // Makes the face named `face` (8-bit text, GBK) with an em height of `emHeight` pixels the
  // font of the following texts, its own proportions and normal weight. When that face is not
  // installed, the best face for Chinese text that the system offers takes its place.
  // Selecting a face and height used before allocates nothing.
  virtual void SelectFont(const char* face, int emHeight) = 0;

  // Draws `text` on one line with the top-left corner of its first character cell at (x, y):
  // no wrapping, and control characters (a line break too) take a space's width without
  // breaking the line. Bytes that are not valid GBK are drawn as U+FFFD. Drawing a text whose
  // characters were drawn before at this height allocates nothing.
  virtual void DrawText(int x, int y, const char* text, GlyphPainter& painter) = 0;

  // The family name (UTF-8) of the face in use; empty when no face could be loaded.
  virtual const char* FamilyName() const = 0;
};

// The system's text renderer; null when the font machinery cannot start. Faces are loaded by
// the first SelectFont; FamilyName tells whether one was found.
std::unique_ptr<TextRenderer> CreateTextRenderer();

}  // namespace qx::platform
