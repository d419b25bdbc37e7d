// The system's text renderer (FreeType with the face fontconfig finds) on the window's texts.
#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/canvas.h"
#include "ui/progress_frame.h"
#include "ui/progress_model.h"
#include "unit/ui/allocation_counter.h"

namespace qx {
namespace {

// "正在连接更新服务器……" and two of its characters, in GBK.
const char* const kConnecting =
    "\xD5\xFD\xD4\xDA\xC1\xAC\xBD\xD3\xB8\xFC\xD0\xC2\xB7\xFE\xCE\xF1\xC6\xF7\xA1\xAD\xA1\xAD";
const char* const kZheng = "\xD5\xFD";
const char* const kZai = "\xD4\xDA";

struct PaintedGlyph {
  int left, top, width, height;
  std::vector<uint8_t> coverage;
  int InkTop() const {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        if (coverage[y * width + x] > 0) return top + y;
      }
    }
    return top + height;
  }
  int InkBottom() const {  // excluded
    for (int y = height - 1; y >= 0; --y) {
      for (int x = 0; x < width; ++x) {
        if (coverage[y * width + x] > 0) return top + y + 1;
      }
    }
    return top;
  }
};

class RecordingPainter final : public platform::GlyphPainter {
 public:
  void PaintGlyph(int left, int top, const uint8_t* coverage, int width, int height, int pitch) override {
    PaintedGlyph glyph{left, top, width, height, {}};
    for (int y = 0; y < height; ++y)
      glyph.coverage.insert(glyph.coverage.end(), coverage + y * pitch, coverage + y * pitch + width);
    glyphs.push_back(std::move(glyph));
  }
  std::vector<PaintedGlyph> glyphs;
};

class TextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    text_ = platform::CreateTextRenderer();
    ASSERT_NE(text_, nullptr);
    text_->SelectFont(kFaceName, 16);
    ASSERT_STRNE(text_->FamilyName(), "") << "no font installed";
  }

  std::vector<PaintedGlyph> Draw(const char* text, int emHeight, int x = 0, int y = 0) {
    text_->SelectFont(kFaceName, emHeight);
    RecordingPainter painter;
    text_->DrawText(x, y, text, painter);
    return painter.glyphs;
  }

  std::unique_ptr<platform::TextRenderer> text_;
};

TEST_F(TextTest, ChineseFaceIsFoundWhenTheNamedOneIsMissing) {
  // Without 微软雅黑, fontconfig's best face for simplified Chinese: two different characters
  // give two different glyphs, not the same missing-glyph box.
  std::printf("face in use: %s\n", text_->FamilyName());
  const std::vector<PaintedGlyph> zheng = Draw(kZheng, 16);
  const std::vector<PaintedGlyph> zai = Draw(kZai, 16);
  ASSERT_EQ(zheng.size(), 1u);
  ASSERT_EQ(zai.size(), 1u);
  EXPECT_NE(zheng[0].coverage, zai[0].coverage);
  EXPECT_EQ(Draw(kConnecting, 16).size(), 11u);  // nine characters and two ellipses
}

TEST_F(TextTest, EmHeightsGiveGlyphsOfThatSizeBelowTheTop) {
  const struct {
    int emHeight;
    int minInk, maxInk;
  } cases[] = {{16, 12, 17}, {13, 9, 14}};
  for (const auto& c : cases) {
    const std::vector<PaintedGlyph> glyphs = Draw(kZheng, c.emHeight, 10, 100);
    ASSERT_EQ(glyphs.size(), 1u);
    const int ink = glyphs[0].InkBottom() - glyphs[0].InkTop();
    EXPECT_GE(ink, c.minInk) << c.emHeight;
    EXPECT_LE(ink, c.maxInk) << c.emHeight;
    // (x, y) is the top-left of the character cell: the ink lies inside it.
    EXPECT_GE(glyphs[0].InkTop(), 100) << c.emHeight;
    EXPECT_LE(glyphs[0].InkBottom(), 100 + c.emHeight + 6) << c.emHeight;
    EXPECT_GE(glyphs[0].left, 10) << c.emHeight;
  }
}

TEST_F(TextTest, ManyHeightsInTurnKeepEachGlyphAtItsHeight) {
  const std::vector<PaintedGlyph> at16 = Draw(kZheng, 16);
  const std::vector<PaintedGlyph> at13 = Draw(kZheng, 13);
  for (int round = 0; round < 3; ++round) {
    for (int height : {10, 11, 12, 14, 15, 20, 24}) {
      ASSERT_EQ(Draw(kZheng, height).size(), 1u) << height;
    }
    const std::vector<PaintedGlyph> again16 = Draw(kZheng, 16);
    const std::vector<PaintedGlyph> again13 = Draw(kZheng, 13);
    ASSERT_EQ(again16.size(), 1u);
    ASSERT_EQ(again13.size(), 1u);
    EXPECT_EQ(again16[0].coverage, at16[0].coverage);
    EXPECT_EQ(again13[0].coverage, at13[0].coverage);
  }
}

TEST_F(TextTest, ControlCharactersKeepOneLine) {
  for (const char* text : {"A\nB", "A\r\nB", "A\tB"}) {
    const std::vector<PaintedGlyph> glyphs = Draw(text, 16, 30, 45);
    ASSERT_EQ(glyphs.size(), 2u) << text;                             // the control characters draw nothing
    EXPECT_EQ(glyphs[1].InkBottom(), glyphs[0].InkBottom()) << text;  // one baseline
    EXPECT_GT(glyphs[1].left, glyphs[0].left + glyphs[0].width) << text;
  }
}

TEST_F(TextTest, InvalidGbkBytesDoNotStopTheText) {
  // 0xFF is never GBK; 0x81 leads a pair but a space cannot end one; a lead byte at the end
  // has no partner.
  for (const char* text : {"\xFF"
                           "A",
                           "\x81"
                           " A",
                           "A\x81"}) {
    const std::vector<PaintedGlyph> glyphs = Draw(text, 16);
    EXPECT_EQ(glyphs.size(), 2u) << text;  // the replacement character and the A
  }
  // "\x81" "A" is a valid pair: one character.
  EXPECT_EQ(Draw("\x81"
                 "A",
                 16)
                .size(),
            1u);
}

class FrameTextTest : public TextTest {
 protected:
  Canvas surface_{kWindowWidth, kWindowHeight};
  ProgressModel model_;
};

TEST_F(FrameTextTest, LongMessageIsCutAtTheWindowEdge) {
  std::string longLine;
  for (int i = 0; i < 4; ++i) longLine += kConnecting;  // 44 characters, about 700 pixels
  DrawProgressFrame(surface_, model_, 0, longLine.c_str(), "0%", text_.get());
  int inkAtEdge = 0;
  for (int y = kStatusTop; y < 70; ++y)
    inkAtEdge += surface_.Pixel(kWindowWidth - 1, y) != kPanelColor || surface_.Pixel(495, y) != kPanelColor;
  EXPECT_GT(inkAtEdge, 0);
  // Nothing above the status line or left of it was touched.
  for (int y = 0; y < kStatusTop; ++y) {
    for (int x = 0; x < kWindowWidth; ++x) ASSERT_EQ(surface_.Pixel(x, y), kPanelColor) << x << "," << y;
  }
  for (int y = 0; y < kWindowHeight; ++y) {
    for (int x = 0; x < kStatusLeft; ++x) ASSERT_EQ(surface_.Pixel(x, y), kPanelColor) << x << "," << y;
  }
}

TEST_F(FrameTextTest, ASteadyFrameAllocatesNothing) {
  DrawProgressFrame(surface_, model_, 40, kConnecting, "40%", text_.get());
  testing::StartCountingAllocations();
  DrawProgressFrame(surface_, model_, 40, kConnecting, "40%", text_.get());
  EXPECT_EQ(testing::StopCountingAllocations(), 0);
}

}  // namespace
}  // namespace qx
