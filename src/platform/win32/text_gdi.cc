// Text through GDI. A text is drawn in white on black into a grey-scale-smoothed DIB section and
// handed to the painter as one coverage mask for the whole line.
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/text.h"
#include "platform/win32/dib_section.h"
#include "platform/win32/wide_text.h"

namespace qx::platform {
namespace {

// Faces that show simplified Chinese, tried in order when the requested one is missing.
const wchar_t* const kChineseFaces[] = {L"Microsoft YaHei", L"SimSun", L"NSimSun", L"SimHei"};

// The faces a text falls back to when the face in use lacks a glyph of it, for each script: the
// faces of every Windows release first, then those Wine finds on the system beneath it.
const wchar_t* const kLatinFallbacks[] = {
    L"Segoe UI",      L"Tahoma",          L"Microsoft Sans Serif", L"Arial",     L"Verdana",
    L"MS Sans Serif", L"Liberation Sans", L"DejaVu Sans",          L"Noto Sans", L"Wine Tahoma"};
const wchar_t* const kChineseFallbacks[] = {L"Microsoft YaHei",
                                            L"SimSun",
                                            L"NSimSun",
                                            L"SimHei",
                                            L"Microsoft JhengHei",
                                            L"Noto Sans CJK SC",
                                            L"Noto Sans SC",
                                            L"Source Han Sans SC",
                                            L"WenQuanYi Micro Hei",
                                            L"WenQuanYi Zen Hei",
                                            L"Droid Sans Fallback",
                                            L"AR PL UMing CN"};

// True for a character of the CJK blocks (and their punctuation and full-width forms).
bool IsCjk(wchar_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF);
}

// Compares without regard to case, since GDI may report a face name in other capitals than it was
// asked for.
bool SameFace(const std::wstring& a, const wchar_t* b) { return lstrcmpiW(a.c_str(), b) == 0; }

class GdiText final : public TextRenderer {
 public:
  GdiText() : dc_(CreateCompatibleDC(nullptr)) {
    if (dc_ == nullptr) return;
    SetBkMode(dc_, TRANSPARENT);
    SetTextColor(dc_, RGB(255, 255, 255));
    SetTextAlign(dc_, TA_TOP | TA_LEFT | TA_NOUPDATECP);
  }

  ~GdiText() override {
    if (dc_ != nullptr) {
      if (original_font_ != nullptr) SelectObject(dc_, original_font_);
      if (original_bitmap_ != nullptr) SelectObject(dc_, original_bitmap_);
      DeleteDC(dc_);
    }
    for (FontSlot& slot : fonts_) {
      if (slot.font != nullptr) DeleteObject(slot.font);
      if (slot.fallback != nullptr) DeleteObject(slot.fallback);
    }
    if (bitmap_ != nullptr) DeleteObject(bitmap_);
  }

  bool ready() const { return dc_ != nullptr; }

  void SelectFont(const char* face, int emHeight) override {
    if (face == nullptr) face = "";
    if (requested_face_ != face) ForgetFonts(face);  // compares bytes; no allocation when equal
    for (size_t i = 0; i < font_count_; ++i) {
      if (fonts_[i].emHeight == emHeight) {
        Activate(i);
        return;
      }
    }
    // A new height gets a slot of its own; with every slot taken, the last one is reused.
    const size_t slot = std::min(font_count_, fonts_.size() - 1);
    if (slot < font_count_) {
      SelectObject(dc_, GetStockObject(DEFAULT_GUI_FONT));
      DeleteObject(fonts_[slot].font);
      if (fonts_[slot].fallback != nullptr) DeleteObject(fonts_[slot].fallback);
    }
    active_ = -1;
    fonts_[slot] = FontSlot{};
    fonts_[slot].font = MakeFont(emHeight);
    fonts_[slot].emHeight = emHeight;
    font_count_ = std::max(font_count_, slot + 1);
    if (fonts_[slot].font == nullptr) {
      font_count_ = slot;
      return;
    }
    Activate(slot);
    slot_family_ = FaceInDc();
    family_ = slot_family_;
  }

  void DrawText(int x, int y, const char* text, GlyphPainter& painter) override {
    if (active_ < 0 || text == nullptr) return;
    GbkToWide(text, &line_, true);
    if (line_.empty()) return;
    SelectFaceCovering(line_);
    SIZE extent{};
    if (!GetTextExtentPoint32W(dc_, line_.c_str(), static_cast<int>(line_.size()), &extent)) return;
    // Room for overhanging strokes on both sides.
    const int margin = fonts_[active_].emHeight / 4 + 2;
    const int width = extent.cx + 2 * margin;
    const int height = extent.cy;
    if (width <= 0 || height <= 0 || !EnsureSurface(width, height)) return;
    GdiFlush();
    std::memset(bits_, 0, static_cast<size_t>(surface_width_) * surface_height_ * 4);
    TextOutW(dc_, margin, 0, line_.c_str(), static_cast<int>(line_.size()));
    GdiFlush();
    coverage_.resize(std::max(coverage_.size(), static_cast<size_t>(width) * height));
    const auto* pixels = static_cast<const uint8_t*>(bits_);
    for (int row = 0; row < height; ++row) {
      const uint8_t* source = pixels + static_cast<size_t>(row) * surface_width_ * 4;
      uint8_t* target = coverage_.data() + static_cast<size_t>(row) * width;
      for (int column = 0; column < width; ++column) {
        const uint8_t* pixel = source + column * 4;
        target[column] = std::max({pixel[0], pixel[1], pixel[2]});
      }
    }
    painter.PaintGlyph(x - margin, y, coverage_.data(), width, height, width);
  }

  // The pointer goes into family_, so it holds only until a SelectFont call changes that string.
  const char* FamilyName() const override { return family_.c_str(); }

 private:
  struct FontSlot {
    HFONT font = nullptr;
    int emHeight = 0;
    // The face that last covered a text the slot's own face could not, at the same height.
    HFONT fallback = nullptr;
    std::string fallbackFamily;
  };

  // How many characters of `line` the font selected in the DC has no glyph for.
  size_t MissingGlyphs(const std::wstring& line) {
    glyphs_.resize(std::max(glyphs_.size(), line.size()));
    if (GetGlyphIndicesW(dc_, line.c_str(), static_cast<int>(line.size()), glyphs_.data(),
                         GGI_MARK_NONEXISTING_GLYPHS) == GDI_ERROR) {
      return line.size();
    }
    size_t missing = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      if (glyphs_[i] == 0xFFFF && line[i] != L' ') ++missing;
    }
    return missing;
  }

  // The name (UTF-8) of the face selected in the DC.
  std::string FaceInDc() {
    wchar_t name[LF_FACESIZE] = {};
    if (GetTextFaceW(dc_, LF_FACESIZE, name) <= 0) return std::string();
    return WideToUtf8(name, static_cast<int>(wcsnlen(name, LF_FACESIZE)));
  }

  // Selects `font` into the DC and says how many characters of `line` it lacks. A vertical face
  // ("@" before its name, which the font mapper may offer for a Chinese request) lies its glyphs
  // on their side: it counts as lacking them all.
  size_t MissingWith(HFONT font, const std::wstring& line) {
    SelectObject(dc_, font);
    wchar_t first = 0;
    if (GetTextFaceW(dc_, 1 + 1, &vertical_probe_[0]) > 0) first = vertical_probe_[0];
    if (first == L'@') return line.size() + 1;
    return MissingGlyphs(line);
  }

  // Makes a face that has a glyph for every character of `line` the one in the DC: the slot's
  // own face, else its fallback of an earlier text, else the first face of the fallback lists
  // (the script of the text first) that covers it. When none covers it all, the face lacking
  // the fewest is kept and its missing characters are drawn as '?': never a box.
  void SelectFaceCovering(std::wstring& line) {
    FontSlot& slot = fonts_[active_];
    family_ = slot_family_;
    if (MissingWith(slot.font, line) == 0) return;
    if (slot.fallback != nullptr && MissingWith(slot.fallback, line) == 0) {
      family_ = slot.fallbackFamily;
      return;
    }
    const bool cjk = std::any_of(line.begin(), line.end(), IsCjk);
    HFONT best = slot.font;
    size_t best_missing = MissingWith(slot.font, line);
    for (int pass = 0; pass < 2 && best_missing > 0; ++pass) {
      const bool chinese_pass = (pass == 0) == cjk;
      const wchar_t* const* faces = chinese_pass ? kChineseFallbacks : kLatinFallbacks;
      const size_t count = chinese_pass ? std::size(kChineseFallbacks) : std::size(kLatinFallbacks);
      for (size_t i = 0; i < count && best_missing > 0; ++i) {
        HFONT font = CreateFace(faces[i], slot.emHeight, DEFAULT_CHARSET);
        if (font == nullptr) continue;
        const size_t missing = MissingWith(font, line);
        if (missing < best_missing) {
          if (best != slot.font) DeleteObject(best);
          best = font;
          best_missing = missing;
        } else {
          SelectObject(dc_, slot.font);
          DeleteObject(font);
        }
      }
    }
    if (best != slot.font) {
      if (slot.fallback != nullptr) DeleteObject(slot.fallback);
      slot.fallback = best;
      SelectObject(dc_, best);
      slot.fallbackFamily = FaceInDc();
      family_ = slot.fallbackFamily;
    } else {
      SelectObject(dc_, slot.font);
    }
    if (best_missing > 0) ReplaceMissingGlyphs(line);
  }

  // Puts '?' (or a space, where even that is missing) in place of every character the font in
  // the DC has no glyph for.
  void ReplaceMissingGlyphs(std::wstring& line) {
    const std::wstring question = L"?";
    const wchar_t stand_in = MissingGlyphs(question) == 0 ? L'?' : L' ';
    MissingGlyphs(line);
    for (size_t i = 0; i < line.size(); ++i) {
      if (glyphs_[i] == 0xFFFF) line[i] = stand_in;
    }
  }

  void ForgetFonts(const char* face) {
    requested_face_ = face;
    GbkToWide(face, &requested_wide_, false);
    if (original_font_ != nullptr) SelectObject(dc_, original_font_);
    for (size_t i = 0; i < font_count_; ++i) {
      DeleteObject(fonts_[i].font);
      if (fonts_[i].fallback != nullptr) DeleteObject(fonts_[i].fallback);
    }
    fonts_ = {};
    font_count_ = 0;
    active_ = -1;
    family_.clear();
    chosen_face_.clear();
  }

  // A negative height asks GDI for the em height rather than the cell height, so 16 becomes -16.
  // Zero would mean a default size, so anything below 1 is taken as 1.
  HFONT CreateFace(const wchar_t* face, int emHeight, DWORD charset) {
    return CreateFontW(-(emHeight > 0 ? emHeight : 1), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, charset,
                       OUT_TT_PRECIS, CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                       face);
  }

  // The requested face when GDI has it, else the first Chinese face it has, else whatever the
  // font mapper offers for the Chinese character set. The choice is made once per face.
  HFONT MakeFont(int emHeight) {
    if (!chosen_face_.empty()) return CreateFace(chosen_face_.c_str(), emHeight, DEFAULT_CHARSET);
    std::vector<const wchar_t*> candidates{requested_wide_.c_str()};
    for (const wchar_t* face : kChineseFaces) candidates.push_back(face);
    for (const wchar_t* face : candidates) {
      HFONT font = CreateFace(face, emHeight, DEFAULT_CHARSET);
      if (font == nullptr) continue;
      HGDIOBJ previous = SelectObject(dc_, font);
      wchar_t actual[LF_FACESIZE] = {};
      // GDI substitutes another font for a missing face instead of failing, so only the name read
      // back tells whether the face exists.
      GetTextFaceW(dc_, LF_FACESIZE, actual);
      SelectObject(dc_, previous);
      if (SameFace(std::wstring(actual), face)) {
        chosen_face_ = face;
        return font;
      }
      DeleteObject(font);
    }
    return CreateFace(L"", emHeight, GB2312_CHARSET);
  }

  void Activate(size_t slot) {
    HGDIOBJ previous = SelectObject(dc_, fonts_[slot].font);
    // Only the first call sees the DC's own font; later ones would save one of the slots' fonts.
    if (original_font_ == nullptr) original_font_ = previous;
    active_ = static_cast<int>(slot);
  }

  // A white-on-black drawing surface of at least `width` × `height`; grows, never shrinks.
  bool EnsureSurface(int width, int height) {
    if (bitmap_ != nullptr && width <= surface_width_ && height <= surface_height_) return true;
    // Each side grows separately: a 200 × 20 surface asked for 112 × 30 becomes 200 × 30. The old
    // surface stays usable if the new one cannot be made.
    const int new_width = std::max(width, surface_width_);
    const int new_height = std::max(height, surface_height_);
    void* bits = nullptr;
    HBITMAP bitmap = CreateTopDownDib(dc_, new_width, new_height, &bits);
    if (bitmap == nullptr) return false;
    HGDIOBJ previous = SelectObject(dc_, bitmap);
    if (original_bitmap_ == nullptr) original_bitmap_ = previous;
    if (bitmap_ != nullptr) DeleteObject(bitmap_);
    bitmap_ = bitmap;
    bits_ = bits;
    surface_width_ = new_width;
    surface_height_ = new_height;
    return true;
  }

  HDC dc_;
  HGDIOBJ original_font_ = nullptr;
  HGDIOBJ original_bitmap_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  void* bits_ = nullptr;
  int surface_width_ = 0;
  int surface_height_ = 0;
  std::string requested_face_;
  std::wstring requested_wide_;
  std::wstring chosen_face_;
  std::string family_;       // the face the last text was drawn with
  std::string slot_family_;  // the face chosen for the requested one
  std::vector<WORD> glyphs_;
  wchar_t vertical_probe_[2] = {};
  std::array<FontSlot, 4> fonts_{};
  size_t font_count_ = 0;
  // Index into fonts_ of the font selected for drawing, or -1 when there is none.
  int active_ = -1;
  std::wstring line_;
  std::vector<uint8_t> coverage_;
};

}  // namespace

std::unique_ptr<TextRenderer> CreateTextRenderer() {
  auto renderer = std::make_unique<GdiText>();
  if (!renderer->ready()) return nullptr;
  return renderer;
}

}  // namespace qx::platform
