// Text through GDI. A text is drawn in white on black into a grey-scale-smoothed DIB section and
// handed to the painter as one coverage mask for the whole line.
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "platform/text.h"
#include "platform/win32/dib_section.h"
#include "platform/win32/wide_text.h"

namespace qx::platform {
namespace {

// Faces that show simplified Chinese, tried in order when the requested one is missing.
const wchar_t* const kChineseFaces[] = {L"Microsoft YaHei", L"SimSun", L"NSimSun", L"SimHei"};

// Compares without regard to case, since GDI may report a face name in other capitals than it was
// asked for.
bool SameFace(const std::wstring& a, const wchar_t* b) { return lstrcmpiW(a.c_str(), b) == 0; }

// Everything goes through one memory DC that keeps a font and a bitmap selected between calls.
// SelectFont must succeed before DrawText draws anything. The slots hold up to four heights of a
// single requested face; asking for another face empties them.
class GdiText final : public TextRenderer {
 public:
  GdiText() : dc_(CreateCompatibleDC(nullptr)) {
    if (dc_ == nullptr) return;
    SetBkMode(dc_, TRANSPARENT);
    SetTextColor(dc_, RGB(255, 255, 255));
    SetTextAlign(dc_, TA_TOP | TA_LEFT | TA_NOUPDATECP);
  }

  // GDI does not delete an object that is still selected into a DC, so the DC gets its first font
  // and bitmap back before the ones made here are deleted.
  ~GdiText() override {
    if (dc_ != nullptr) {
      if (original_font_ != nullptr) SelectObject(dc_, original_font_);
      if (original_bitmap_ != nullptr) SelectObject(dc_, original_bitmap_);
      DeleteDC(dc_);
    }
    for (FontSlot& slot : fonts_) {
      if (slot.font != nullptr) DeleteObject(slot.font);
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
    // True only when all four slots are taken: a count of 4 gives slot 3, which is replaced, while
    // a count of 2 gives the free slot 2. The stock font takes the old one's place in the DC so
    // that it can be deleted.
    if (slot < font_count_) {
      if (active_ == static_cast<int>(slot)) SelectObject(dc_, GetStockObject(DEFAULT_GUI_FONT));
      DeleteObject(fonts_[slot].font);
    }
    active_ = -1;
    fonts_[slot] = FontSlot{};
    fonts_[slot].font = MakeFont(emHeight);
    fonts_[slot].emHeight = emHeight;
    font_count_ = std::max(font_count_, slot + 1);
    // Dropping the slot keeps every counted slot holding a real font. With active_ at -1, DrawText
    // does nothing until a later SelectFont succeeds.
    if (fonts_[slot].font == nullptr) {
      font_count_ = slot;
      return;
    }
    // Must come before the queries below, which describe whichever font the DC has selected.
    Activate(slot);
    wchar_t name[LF_FACESIZE] = {};
    const int length = GetTextFaceW(dc_, LF_FACESIZE, name);
    family_ = WideToUtf8(name, length > 0 ? length - 1 : 0);
    WORD index = 0;
    wchar_t replacement = 0xFFFD;
    has_replacement_ =
        GetGlyphIndicesW(dc_, &replacement, 1, &index, GGI_MARK_NONEXISTING_GLYPHS) == 1 && index != 0xFFFF;
  }

  void DrawText(int x, int y, const char* text, GlyphPainter& painter) override {
    if (active_ < 0 || text == nullptr) return;
    GbkToWide(text, &line_, true);
    // Bytes that are not valid GBK arrive here as U+FFFD; a font without that glyph shows a
    // question mark instead.
    if (!has_replacement_) std::replace(line_.begin(), line_.end(), wchar_t{0xFFFD}, L'?');
    if (line_.empty()) return;
    SIZE extent{};
    if (!GetTextExtentPoint32W(dc_, line_.c_str(), static_cast<int>(line_.size()), &extent)) return;
    // Room for overhanging strokes on both sides.
    const int margin = fonts_[active_].emHeight / 4 + 2;
    // For an em height of 16 the margin is 16 / 4 + 2 = 6, so a text 100 pixels wide gets a mask
    // 112 wide.
    const int width = extent.cx + 2 * margin;
    const int height = extent.cy;
    if (width <= 0 || height <= 0 || !EnsureSurface(width, height)) return;
    // GDI may batch drawing calls. Flushing before touching the bits directly, and again after
    // TextOutW, keeps the memory accesses and the drawing in order.
    GdiFlush();
    std::memset(bits_, 0, static_cast<size_t>(surface_width_) * surface_height_ * 4);
    TextOutW(dc_, margin, 0, line_.c_str(), static_cast<int>(line_.size()));
    GdiFlush();
    coverage_.resize(std::max(coverage_.size(), static_cast<size_t>(width) * height));
    const auto* pixels = static_cast<const uint8_t*>(bits_);
    for (int row = 0; row < height; ++row) {
      // Source rows are as long as the surface, mask rows only as long as this line. With a
      // surface 300 wide and a mask 112 wide, row 2 starts at byte 2400 in the source and byte 224
      // in the mask.
      const uint8_t* source = pixels + static_cast<size_t>(row) * surface_width_ * 4;
      uint8_t* target = coverage_.data() + static_cast<size_t>(row) * width;
      for (int column = 0; column < width; ++column) {
        const uint8_t* pixel = source + column * 4;
        // White on black makes each colour byte the coverage itself; the fourth byte is not a
        // colour and is left out.
        target[column] = std::max({pixel[0], pixel[1], pixel[2]});
      }
    }
    // The text was drawn `margin` columns into the mask, so shifting left by the same amount puts
    // its origin at x.
    painter.PaintGlyph(x - margin, y, coverage_.data(), width, height, width);
  }

  // The pointer goes into family_, so it holds only until a SelectFont call changes that string.
  const char* FamilyName() const override { return family_.c_str(); }

 private:
  struct FontSlot {
    HFONT font = nullptr;
    int emHeight = 0;
  };

  // Clearing chosen_face_ makes MakeFont search again for the new face.
  void ForgetFonts(const char* face) {
    requested_face_ = face;
    GbkToWide(face, &requested_wide_, false);
    if (original_font_ != nullptr) SelectObject(dc_, original_font_);
    for (size_t i = 0; i < font_count_; ++i) DeleteObject(fonts_[i].font);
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
  // Pixel memory owned by bitmap_, valid only as long as that bitmap.
  void* bits_ = nullptr;
  int surface_width_ = 0;
  int surface_height_ = 0;
  std::string requested_face_;
  std::wstring requested_wide_;
  std::wstring chosen_face_;
  std::string family_;
  bool has_replacement_ = false;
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
