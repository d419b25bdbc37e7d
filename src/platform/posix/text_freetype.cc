// Text through FreeType, with the face found by fontconfig.
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SIZES_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/posix/gbk_text.h"
#include "platform/text.h"

namespace qx::platform {
namespace {

// The index picks a face within the file, since a font collection holds several.
struct FontFile {
  std::string path;
  int index = 0;
  std::string family;
};

// fontconfig answers with its closest font even when the wanted one is missing, so the name has to
// be checked. A font may list several family names, for example one per language; each is
// compared, ignoring case.
bool MatchHasFamily(FcPattern* match, const std::string& family) {
  FcChar8* name = nullptr;
  for (int i = 0; FcPatternGetString(match, FC_FAMILY, i, &name) == FcResultMatch; ++i) {
    if (FcStrCmpIgnoreCase(name, reinterpret_cast<const FcChar8*>(family.c_str())) == 0) return true;
  }
  return false;
}

bool MatchSupportsChinese(FcPattern* match) {
  FcLangSet* languages = nullptr;
  if (FcPatternGetLangSet(match, FC_LANG, 0, &languages) != FcResultMatch) return false;
  // A font listed for the same language in another territory passes too; only a different language
  // is turned down.
  return FcLangSetHasLang(languages, reinterpret_cast<const FcChar8*>("zh-cn")) != FcLangDifferentLang;
}

// The strings belong to the pattern and are copied before MatchFont destroys it. Only a missing
// file name is a failure; index and family fall back to 0 and empty.
bool ReadFontFile(FcPattern* match, FontFile* font) {
  FcChar8* file = nullptr;
  FcChar8* family = nullptr;
  int index = 0;
  if (FcPatternGetString(match, FC_FILE, 0, &file) != FcResultMatch) return false;
  if (FcPatternGetInteger(match, FC_INDEX, 0, &index) != FcResultMatch) index = 0;
  if (FcPatternGetString(match, FC_FAMILY, 0, &family) != FcResultMatch) family = nullptr;
  font->path = reinterpret_cast<const char*>(file);
  font->index = index;
  font->family = family ? reinterpret_cast<const char*>(family) : "";
  return true;
}

// Asks fontconfig for `pattern` (consumed); `accept` decides whether its best match will do.
template <typename Accept>
bool MatchFont(FcPattern* pattern, Accept accept, FontFile* font) {
  // Both substitutions must come before FcFontMatch: they add the user's configured rules and the
  // defaults that matching relies on.
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  bool found = match != nullptr && accept(match) && ReadFontFile(match, font);
  if (match) FcPatternDestroy(match);
  return found;
}

// The face named `family` when it is installed; otherwise the best face for simplified
// Chinese; otherwise whatever fontconfig offers for sans-serif text.
bool FindFont(const std::string& family, FontFile* font) {
  if (!FcInit()) return false;
  FcPattern* named = FcPatternCreate();
  FcPatternAddString(named, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  if (MatchFont(
          named, [&](FcPattern* match) { return MatchHasFamily(match, family); }, font))
    return true;

  FcPattern* chinese = FcPatternCreate();
  FcPatternAddString(chinese, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
  FcLangSet* languages = FcLangSetCreate();
  FcLangSetAdd(languages, reinterpret_cast<const FcChar8*>("zh-cn"));
  FcPatternAddLangSet(chinese, FC_LANG, languages);
  FcLangSetDestroy(languages);
  // Proportional faces first: the status message is running text.
  FcPatternAddInteger(chinese, FC_SPACING, FC_PROPORTIONAL);
  if (MatchFont(chinese, MatchSupportsChinese, font)) return true;

  FcPattern* any = FcPatternCreate();
  FcPatternAddString(any, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
  return MatchFont(
      any, [](FcPattern*) { return true; }, font);
}

// FreeType measures in 64ths of a pixel; adding 32 rounds to the nearest whole one. 95 gives 1,
// and 96 gives 2.
int RoundPixels(FT_Pos value) { return static_cast<int>((value + 32) >> 6); }

// Draws text with one face at up to four heights. SelectFont loads the face and makes a size
// active; DrawText then decodes the text and paints glyphs from a cache keyed by size slot and
// character. When no face or size could be set up, active_ is -1 and drawing does nothing.
class FreeTypeText final : public TextRenderer {
 public:
  FreeTypeText() {
    if (FT_Init_FreeType(&library_) != 0) library_ = nullptr;
  }

  ~FreeTypeText() override {
    // The face goes before the library it was made from; its remaining size objects are freed with
    // it.
    if (face_) FT_Done_Face(face_);
    if (library_) FT_Done_FreeType(library_);
  }

  void SelectFont(const char* face, int emHeight) override {
    if (library_ == nullptr) return;
    // The requested name is compared, not the family found, so a fallback face or a failed search
    // is not looked up again on each call.
    if (requestedFace_ != face) LoadFace(face);  // compares bytes; no allocation when equal
    if (face_ == nullptr) return;
    for (size_t i = 0; i < sizeCount_; ++i) {
      if (sizes_[i].emHeight == emHeight) {
        ActivateSize(i);
        return;
      }
    }
    // A new height gets a size object of its own, so switching back and forth costs nothing;
    // with every slot taken, the last one is reused.
    const size_t slot = std::min(sizeCount_, sizes_.size() - 1);
    // With two sizes in use the slot is 2, a fresh one. With all four in use it is 3, whose old
    // size is released first.
    if (slot < sizeCount_) {
      FT_Done_Size(sizes_[slot].size);
      // Cached glyphs are keyed by slot number, so those of the old height would otherwise be
      // drawn at the new one.
      ForgetGlyphsOf(slot);
    }
    SizeSlot& entry = sizes_[slot];
    entry = SizeSlot{};
    active_ = -1;
    if (FT_New_Size(face_, &entry.size) != 0) {
      entry.size = nullptr;
      // Drops the failed slot from the count; the slots before it stay usable.
      sizeCount_ = slot;
      return;
    }
    sizeCount_ = std::max(sizeCount_, slot + 1);
    // FT_Set_Pixel_Sizes changes the face's active size, so the new one must be active first or
    // another slot would be resized.
    FT_Activate_Size(entry.size);
    FT_Set_Pixel_Sizes(face_, 0, static_cast<FT_UInt>(emHeight > 0 ? emHeight : 1));
    // Keeps the height as requested, even one below 1 that was set as 1 pixel, so the search above
    // finds it next time.
    entry.emHeight = emHeight;
    entry.ascent = RoundPixels(face_->size->metrics.ascender);
    ActivateSize(slot);
  }

  void DrawText(int x, int y, const char* text, GlyphPainter& painter) override {
    if (face_ == nullptr || active_ < 0 || text == nullptr) return;
    // y is the top of the line; glyphs are placed from the baseline, one ascent lower.
    const int baseline = y + sizes_[active_].ascent;
    int pen = x;
    char32_t piece[64];
    // Next moves text forward, so a long text passes through the small buffer in pieces while pen
    // carries on.
    while (size_t count = decoder_.Next(&text, piece, 64)) {
      for (size_t i = 0; i < count; ++i) {
        // Control characters, line breaks included, keep the line: they take a space's room.
        const bool control = piece[i] < 0x20 || piece[i] == 0x7F;
        char32_t c = control ? U' ' : piece[i];
        // An undecodable byte shows as U+FFFD, or as '?' in a face without that character.
        if (c == kReplacement && !hasReplacement_) c = U'?';
        // The reference holds only until the next GlyphFor call, which may empty the cache.
        const Glyph& glyph = GlyphFor(c);
        if (!control && glyph.width > 0 && glyph.height > 0) {
          painter.PaintGlyph(pen + glyph.left, baseline - glyph.top, glyph.coverage.data(), glyph.width,
                             glyph.height, glyph.width);
        }
        pen += glyph.advance;
      }
    }
  }

  // The pointer is good until another face is loaded. The name is that of the face found, which
  // may differ from the one requested.
  const char* FamilyName() const override { return family_.c_str(); }

  bool ready() const { return library_ != nullptr; }

 private:
  struct SizeSlot {
    FT_Size size = nullptr;
    int emHeight = 0;
    int ascent = 0;
  };

  struct Glyph {
    int left = 0;  // from the pen to the mask's first column
    int top = 0;   // from the baseline up to the mask's first row
    int width = 0;
    int height = 0;
    int advance = 0;
    // One byte per pixel from 0 to 255, rows packed without padding; empty when there is nothing
    // to paint.
    std::vector<uint8_t> coverage;
  };

  // Everything that depends on the old face is dropped before the face itself: its sizes, the
  // active index and the cached glyphs, whose keys do not name the face.
  void LoadFace(const char* face) {
    requestedFace_ = face;
    for (size_t i = 0; i < sizeCount_; ++i) FT_Done_Size(sizes_[i].size);
    sizeCount_ = 0;
    active_ = -1;
    glyphs_.clear();
    if (face_) FT_Done_Face(face_);
    face_ = nullptr;
    family_.clear();
    FontFile font;
    // The name arrives in the program's 8-bit encoding, while fontconfig expects UTF-8.
    if (!FindFont(decoder_.ToUtf8(face), &font)) return;
    if (FT_New_Face(library_, font.path.c_str(), font.index, &face_) != 0) {
      face_ = nullptr;
      return;
    }
    FT_Select_Charmap(face_, FT_ENCODING_UNICODE);
    // Glyph index 0 means the face lacks the character.
    hasReplacement_ = FT_Get_Char_Index(face_, kReplacement) != 0;
    family_ = font.family;
  }

  // FreeType has one active size per face, and active_ must name the same one, because glyph keys
  // and the ascent are taken from it.
  void ActivateSize(size_t slot) {
    FT_Activate_Size(sizes_[slot].size);
    active_ = static_cast<int>(slot);
  }

  void ForgetGlyphsOf(size_t slot) {
    for (auto it = glyphs_.begin(); it != glyphs_.end();) {
      it = (it->first >> 32) == slot ? glyphs_.erase(it) : std::next(it);
    }
  }

  // The rendered glyph of `c` at the active size; rendered once, then kept.
  const Glyph& GlyphFor(char32_t c) {
    // The slot fills the upper 32 bits and the character the lower: slot 2 with U+4E2D gives
    // 0x200004E2D. active_ must not be negative here, which DrawText checks.
    const uint64_t key = static_cast<uint64_t>(active_) << 32 | c;
    auto found = glyphs_.find(key);
    if (found != glyphs_.end()) return found->second;
    // Emptying the whole cache bounds its memory without tracking use; glyphs still needed are
    // rendered again.
    if (glyphs_.size() >= kMaxGlyphs) glyphs_.clear();
    // Inserted before loading, so a character that fails stays as an empty glyph of zero advance
    // and is not tried again.
    Glyph& glyph = glyphs_[key];
    if (FT_Load_Char(face_, c, FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL) != 0) return glyph;
    const FT_GlyphSlot slot = face_->glyph;
    const FT_Bitmap& bitmap = slot->bitmap;
    glyph.left = slot->bitmap_left;
    glyph.top = slot->bitmap_top;
    glyph.advance = RoundPixels(slot->advance.x);
    // A bitmap in another format keeps its advance but has no mask, so it leaves a gap.
    if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY || bitmap.pixel_mode == FT_PIXEL_MODE_MONO) {
      glyph.width = static_cast<int>(bitmap.width);
      glyph.height = static_cast<int>(bitmap.rows);
      glyph.coverage.resize(static_cast<size_t>(glyph.width) * glyph.height);
      for (int row = 0; row < glyph.height; ++row) {
        // pitch is the distance in bytes between rows; it can exceed the width, so rows are copied
        // one at a time.
        const unsigned char* source = bitmap.buffer + static_cast<ptrdiff_t>(row) * bitmap.pitch;
        uint8_t* target = glyph.coverage.data() + static_cast<size_t>(row) * glyph.width;
        for (int column = 0; column < glyph.width; ++column) {
          // Monochrome rows hold eight pixels a byte, leftmost in the top bit: column 10 is byte
          // 1, shifted right by 5. Set bits become 255.
          target[column] = bitmap.pixel_mode == FT_PIXEL_MODE_GRAY
                               ? source[column]
                               : ((source[column / 8] >> (7 - column % 8)) & 1 ? 255 : 0);
        }
      }
    }
    return glyph;
  }

  static constexpr size_t kMaxGlyphs = 2048;
  static constexpr char32_t kReplacement = 0xFFFD;

  FT_Library library_ = nullptr;
  FT_Face face_ = nullptr;
  std::string requestedFace_;
  std::string family_;
  bool hasReplacement_ = false;
  std::array<SizeSlot, 4> sizes_{};
  size_t sizeCount_ = 0;
  int active_ = -1;
  std::unordered_map<uint64_t, Glyph> glyphs_;
  GbkDecoder decoder_;
};

}  // namespace

// Only a FreeType start-up failure gives null; a missing font shows up later, as text that is not
// drawn.
std::unique_ptr<TextRenderer> CreateTextRenderer() {
  auto renderer = std::make_unique<FreeTypeText>();
  if (!renderer->ready()) return nullptr;
  return renderer;
}

}  // namespace qx::platform
