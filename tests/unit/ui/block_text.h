// A stand-in for the platform's text renderer: every character is a solid box 6 pixels wide
// and one em high whose top is the text's top, with 8 pixels of advance; control characters
// advance without drawing. It records the fonts asked for.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/text.h"

namespace qx {

class BlockText final : public platform::TextRenderer {
 public:
  static constexpr int kBoxWidth = 6;
  static constexpr int kAdvance = 8;

  BlockText() { std::memset(box_, 255, sizeof box_); }

  void SelectFont(const char* face, int emHeight) override {
    if (recording) selections.emplace_back(face, emHeight);
    emHeight_ = emHeight;
  }

  void DrawText(int x, int y, const char* text, platform::GlyphPainter& painter) override {
    for (const char* c = text; *c != '\0'; ++c) {
      if (static_cast<unsigned char>(*c) >= 0x20)
        painter.PaintGlyph(x, y, box_, kBoxWidth, emHeight_, kBoxWidth);
      x += kAdvance;
    }
  }

  const char* FamilyName() const override { return "block"; }

  bool recording = true;
  std::vector<std::pair<std::string, int>> selections;

 private:
  int emHeight_ = 16;
  uint8_t box_[kBoxWidth * 64];
};

}  // namespace qx
