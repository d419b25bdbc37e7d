/*
 * Opens real Win32 windows and draws real GDI text through the platform interfaces, then checks
 * the results by asking Windows itself through the native handle. The window tests act through the
 * interface or with posted messages, and poll with a time limit where an effect may arrive later.
 * The text paths pass glyph coverage to a painter, which either copies it into a frame to present
 * or reduces it to a two-level shape. That shape is compared with what GDI draws for glyph 0 of
 * the same face, so a character the face lacks shows up as a match.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/text.h"
#include "platform/window.h"

namespace qx::platform {
namespace {

// The size asked of OpenWindow is also the layout of the frame, the painter's clipping and the
// screenshot, so all of them index rows by this one width.
constexpr int kWidth = 500;
constexpr int kHeight = 200;
// In nanoseconds, to be added to MonotonicNanos().
constexpr int64_t kSecond = 1000000000;

HWND HandleOf(const Window& window) { return reinterpret_cast<HWND>(window.NativeHandle()); }

// Waits, for a few seconds at most, until `done` holds.
template <typename Condition>
bool WaitFor(Condition done) {
  // The condition is tested before the clock, so one that already holds returns at once without
  // sleeping, and it is tested at least once.
  const int64_t deadline = MonotonicNanos() + 10 * kSecond;
  while (!done()) {
    if (MonotonicNanos() > deadline) return false;
    SleepMillis(10);
  }
  return true;
}

// The result may be null. Each caller tests for that and skips itself, because GTEST_SKIP returns
// only from the function it stands in.
std::unique_ptr<Window> OpenOrSkip() {
  std::unique_ptr<Window> window = OpenWindow(kWidth, kHeight);
  return window;
}

// Writes the window's drawing area as a 24-bit BMP (for the eye; the test does not read it).
void SaveScreenshot(HWND hwnd, const char* path) {
  HDC source = GetDC(hwnd);
  HDC memory = CreateCompatibleDC(source);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = kWidth;
  info.bmiHeader.biHeight = kHeight;  // bottom-up, as BMP files keep it
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  // GDI draws straight into `bits`, and that memory belongs to the bitmap, so the file has to be
  // written before DeleteObject.
  HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ previous = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, kWidth, kHeight, source, 0, 0, SRCCOPY);
  // GDI may batch drawing calls; the flush makes the copy finish before the pixels are read
  // through the pointer.
  GdiFlush();
  // BMP rows are padded to a multiple of four bytes. 500 pixels take 1500 bytes, which needs no
  // padding; 501 would take 1503 and round up to 1504.
  const DWORD row = (kWidth * 3 + 3) & ~3u;
  BITMAPFILEHEADER file{};
  file.bfType = 0x4D42;
  // A 24-bit image has no palette, so pixels follow the two headers: 14 + 40 = 54 bytes, and a
  // file of 54 + 1500 * 200 = 300054.
  file.bfOffBits = sizeof file + sizeof info.bmiHeader;
  file.bfSize = file.bfOffBits + row * kHeight;
  if (std::FILE* out = std::fopen(path, "wb")) {
    std::fwrite(&file, sizeof file, 1, out);
    std::fwrite(&info.bmiHeader, sizeof info.bmiHeader, 1, out);
    std::fwrite(bits, row * kHeight, 1, out);
    std::fclose(out);
  }
  // A bitmap still selected into a device context cannot be deleted, so the previous one goes back
  // first.
  SelectObject(memory, previous);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(hwnd, source);
}

// Paints every glyph mask it is handed into a white-on-black frame.
class FramePainter : public GlyphPainter {
 public:
  // The frame is borrowed: it must outlive the painter and hold kWidth * kHeight pixels.
  explicit FramePainter(std::vector<uint32_t>* frame) : frame_(frame) {}
  void PaintGlyph(int left, int top, const uint8_t* coverage, int width, int height, int pitch) override {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const int fx = left + x;
        const int fy = top + y;
        // Glyphs may hang over any edge; without this test a negative x would land in the row
        // above.
        if (fx < 0 || fy < 0 || fx >= kWidth || fy >= kHeight) continue;
        const uint32_t c = coverage[y * pitch + x];
        // Uncovered pixels keep the background. The others are replaced, not blended, by a grey of
        // the coverage (0x80 gives 0x808080), which is right only over black.
        if (c == 0) continue;
        (*frame_)[fy * kWidth + fx] = c << 16 | c << 8 | c;
        ++painted;
      }
    }
  }
  // Counts pixels, not glyphs, and adds up over calls.
  int painted = 0;

 private:
  std::vector<uint32_t>* frame_;
};

TEST(Win32WindowTest, ShapeTitlePlaceAndFace) {
  std::unique_ptr<Window> window = OpenOrSkip();
  if (!window) GTEST_SKIP() << "no window can be made here";
  HWND hwnd = HandleOf(*window);
  ASSERT_TRUE(IsWindow(hwnd));

  RECT client{};
  GetClientRect(hwnd, &client);
  EXPECT_EQ(client.right - client.left, kWidth);
  EXPECT_EQ(client.bottom - client.top, kHeight);
  const LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
  EXPECT_TRUE(style & WS_CAPTION);
  EXPECT_TRUE(style & WS_SYSMENU);
  EXPECT_TRUE(style & WS_MINIMIZEBOX);
  EXPECT_FALSE(style & WS_MAXIMIZEBOX);
  EXPECT_FALSE(style & WS_THICKFRAME) << "not resizable";
  EXPECT_FALSE(GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST);

  // The interface takes GBK bytes while the window keeps UTF-16, so reading the title back checks
  // the conversion too.
  window->SetTitle("Update \xB8\xFC\xD0\xC2");  // GBK for U+66F4 U+65B0
  wchar_t title[64] = {};
  GetWindowTextW(hwnd, title, 64);
  EXPECT_STREQ(title, L"Update \x66F4\x65B0");

  int screen_width = 0;
  int screen_height = 0;
  ASSERT_TRUE(PrimaryScreenSize(&screen_width, &screen_height));
  EXPECT_EQ(screen_width, GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(screen_height, GetSystemMetrics(SM_CYSCREEN));
  // The position is that of the outer rectangle with caption and borders, hence GetWindowRect
  // below rather than the client area.
  window->MoveOuterTo(120, 80);
  RECT outer{};
  GetWindowRect(hwnd, &outer);
  EXPECT_EQ(outer.left, 120);
  EXPECT_EQ(outer.top, 80);
  EXPECT_EQ(client.right - client.left, kWidth) << "moving keeps the size";

  // A frame with a coloured band and a line of text.
  std::vector<uint32_t> frame(kWidth * kHeight, 0x000000);
  // The band fills rows 150 to 199, clear of the text that starts at y 40; the pixel probed later,
  // (10, 180), lies inside it.
  for (int y = 150; y < kHeight; ++y) std::fill_n(frame.begin() + y * kWidth, kWidth, 0x3366CC);
  std::unique_ptr<TextRenderer> text = CreateTextRenderer();
  ASSERT_NE(text, nullptr);
  text->SelectFont("\xCE\xA2\xC8\xED\xD1\xC5\xBA\xDA", 16);  // GBK for the Microsoft YaHei face
  EXPECT_STRNE(text->FamilyName(), "");
  FramePainter painter(&frame);
  text->DrawText(20, 40, "Checking for updates... 42%", painter);
  EXPECT_GT(painter.painted, 50) << "the text left coverage in the frame";
  window->Present(frame.data(), kWidth, kHeight);
  window->BringToForeground();
  // Painting may follow Present later, so the pixel is polled. GetPixel returns CLR_INVALID when
  // it cannot read the point, which just keeps the wait going. RGB() is needed because COLORREF
  // holds red in the low byte, the reverse of the frame's 0x3366CC.
  ASSERT_TRUE(WaitFor([&] {
    HDC dc = GetDC(hwnd);
    const COLORREF pixel = GetPixel(dc, 10, 180);
    ReleaseDC(hwnd, dc);
    return pixel == RGB(0x33, 0x66, 0xCC);
  })) << "the presented frame is the window's face";
  SaveScreenshot(hwnd, "ui_window_win32.bmp");
}

// A coverage mask cut to the box of its inked pixels.
struct Mask {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> values;

  // The first pass finds the box, the second copies it as 0 and 1. Dropping the position lets
  // drawings made at different offsets compare equal, and the threshold of 64 keeps faint smoothed
  // edges from changing the shape.
  static Mask CutFrom(const uint8_t* coverage, int width, int height, int pitch) {
    // The box starts inside out, so the first inked pixel sets all four sides. Ink at x 3 to 5 in
    // row 2 alone gives a mask 3 wide and 1 high.
    int left = width, right = -1, top = height, bottom = -1;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        if (coverage[y * pitch + x] < 64) continue;
        left = std::min(left, x), right = std::max(right, x);
        top = std::min(top, y), bottom = std::max(bottom, y);
      }
    }
    Mask mask;
    // Without ink the mask stays 0 by 0. Two such masks are equal, so callers check the width
    // separately.
    if (right < 0) return mask;
    mask.width = right - left + 1;
    mask.height = bottom - top + 1;
    for (int y = top; y <= bottom; ++y) {
      for (int x = left; x <= right; ++x) mask.values.push_back(coverage[y * pitch + x] >= 64 ? 1 : 0);
    }
    return mask;
  }
  // The sizes matter as well as the values: a 2 by 3 mask and a 3 by 2 one can hold the same six
  // values.
  bool operator==(const Mask& other) const {
    return width == other.width && height == other.height && values == other.values;
  }
};

// Keeps the mask of the one text drawn.
class MaskPainter : public GlyphPainter {
 public:
  // Each call replaces the mask, so it stands for a whole text only if the renderer delivers that
  // text in one call. With no call it stays empty.
  void PaintGlyph(int, int, const uint8_t* coverage, int width, int height, int pitch) override {
    mask = Mask::CutFrom(coverage, width, height, pitch);
  }
  Mask mask;
};

// The shape `family` draws for a character it has no glyph for (its glyph 0), drawn as the
// renderer draws: white on black, smoothed, at `emHeight` pixels.
Mask MissingGlyphShape(const std::string& family, int emHeight) {
  std::wstring face(family.begin(), family.end());
  HDC dc = CreateCompatibleDC(nullptr);
  // A negative height asks for the em height; a positive one would mean the cell height and give a
  // smaller glyph.
  HFONT font =
      CreateFontW(-emHeight, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_TT_PRECIS,
                  CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, DEFAULT_PITCH | FF_DONTCARE, face.c_str());
  constexpr int kSize = 64;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = kSize;
  // Negative for top-down rows, so that pixel i is at x = i % 64, y = i / 64 as CutFrom expects.
  info.bmiHeader.biHeight = -kSize;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old_bitmap = SelectObject(dc, bitmap);
  HGDIOBJ old_font = SelectObject(dc, font);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(255, 255, 255));
  const WORD glyph = 0;
  // ETO_GLYPH_INDEX makes GDI take the value as a glyph number instead of a character, which is
  // how glyph 0 can be asked for directly. The offset of 8 leaves room for ink left of the origin
  // and disappears in CutFrom.
  ExtTextOutW(dc, 8, 0, ETO_GLYPH_INDEX, nullptr, reinterpret_cast<const wchar_t*>(&glyph), 1, nullptr);
  GdiFlush();
  std::vector<uint8_t> coverage(kSize * kSize);
  const auto* pixels = static_cast<const uint8_t*>(bits);
  // White on black makes a colour channel equal to the coverage. The largest of the three is kept
  // and the fourth byte ignored.
  for (int i = 0; i < kSize * kSize; ++i)
    coverage[i] = std::max({pixels[i * 4], pixels[i * 4 + 1], pixels[i * 4 + 2]});
  SelectObject(dc, old_font);
  SelectObject(dc, old_bitmap);
  DeleteObject(font);
  DeleteObject(bitmap);
  DeleteDC(dc);
  return Mask::CutFrom(coverage.data(), kSize, kSize, kSize);
}

// The texts of the window in both languages (GBK for Chinese), at the window's sizes.
struct ShownText {
  const char* what;
  const char* text;
};
const ShownText kShownTexts[] = {
    {"English status", "No new version, the current version is 2.05.9999"},
    {"English progress", "New version 2.06.0000 found, updating... 42%"},
    {"Chinese status",
     "\xCC\xBD\xB2\xE2\xB5\xBD\xD0\xC2\xB0\xE6\xB1\xBE 2.06.0000, \xD5\xFD\xD4\xDA\xB8\xFC\xD0\xC2..."},
    {"Chinese done", "\xB8\xFC\xD0\xC2\xD2\xD1\xBE\xAD\xCD\xEA\xB3\xC9\xA3\xA1 100%"},
};

// One character of a GBK text at `at` (one or two bytes), as a text of its own; empty at the end.
std::string CharacterAt(const char* text, size_t* at) {
  // Plain char may be signed, and then a lead byte such as 0xB8 would be negative and fail the
  // comparison with 0x81.
  const auto lead = static_cast<unsigned char>(text[*at]);
  if (lead == 0) return "";
  // A lead byte right before the terminator counts as one byte, so `at` cannot step past the end
  // of the text.
  const size_t length = lead >= 0x81 && text[*at + 1] != 0 ? 2 : 1;
  std::string character(text + *at, length);
  *at += length;
  return character;
}

TEST(Win32TextTest, EveryCharacterOfBothLanguagesIsDrawnWithAGlyphNeverABox) {
  std::unique_ptr<TextRenderer> text = CreateTextRenderer();
  ASSERT_NE(text, nullptr);
  // The window's own request: the Microsoft YaHei face by its GBK name.
  const char* const kFace = "\xCE\xA2\xC8\xED\xD1\xC5\xBA\xDA";
  for (int em_height : {16, 13}) {
    text->SelectFont(kFace, em_height);
    for (const ShownText& shown : kShownTexts) {
      SCOPED_TRACE(shown.what);
      // The whole line is drawn first to learn which family the renderer uses for it; its glyph 0
      // shape then serves every character drawn in that family.
      MaskPainter line;
      text->DrawText(0, 0, shown.text, line);
      ASSERT_GT(line.mask.width, 0) << "nothing drawn";
      const std::string line_family = text->FamilyName();
      // (Wine may give the face its mapper picked no name: the shapes below still tell.)
      EXPECT_TRUE(line_family.empty() || line_family[0] != '@')
          << "a vertical face lays the glyphs on their side";
      std::printf("[ %s, %d px ] drawn with %s\n", shown.what, em_height, line_family.c_str());
      const Mask box = MissingGlyphShape(line_family, em_height);
      size_t at = 0;
      for (std::string character = CharacterAt(shown.text, &at); !character.empty();
           character = CharacterAt(shown.text, &at)) {
        // A space leaves no ink and would fail the width check.
        if (character == " ") continue;
        MaskPainter one;
        text->DrawText(0, 0, character.c_str(), one);
        // A character drawn alone may come from another family than the line, and must be compared
        // with that family's own shape. The reference keeps the temporary alive to the end of the
        // loop body.
        const Mask& own_box =
            text->FamilyName() == line_family ? box : MissingGlyphShape(text->FamilyName(), em_height);
        // `at` already points past the character, so the message gives its end: the first ASCII
        // character is reported as byte 1.
        EXPECT_GT(one.mask.width, 0) << "byte " << at << ": nothing drawn";
        EXPECT_FALSE(one.mask == own_box)
            << "byte " << at << " is drawn as the missing-glyph shape of " << text->FamilyName();
      }
    }
  }
}

TEST(Win32WindowTest, TheCloseControlOnlyStopsTheLoopAndWakesTheWait) {
  std::unique_ptr<Window> window = OpenOrSkip();
  if (!window) GTEST_SKIP() << "no window can be made here";
  HWND hwnd = HandleOf(*window);
  EXPECT_TRUE(window->IsRunning());
  // The message comes from another thread because this one is blocked in WaitUntil; the 200 ms let
  // that wait begin first.
  std::thread closer([hwnd] {
    SleepMillis(200);
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
  });
  const int64_t deadline = MonotonicNanos() + 60 * kSecond;
  window->WaitUntil(deadline);
  // Destroying a thread that is still joinable ends the program, so the join comes before anything
  // else.
  closer.join();
  EXPECT_LT(MonotonicNanos(), deadline) << "the wait ended with the close, not the deadline";
  EXPECT_FALSE(window->IsRunning());
  EXPECT_TRUE(IsWindow(hwnd)) << "the window stays";
  window->Hide();
  EXPECT_TRUE(WaitFor([&] { return !IsWindowVisible(hwnd); }));
}

TEST(Win32WindowTest, KeystrokesAndMouseMessagesAreQueued) {
  std::unique_ptr<Window> window = OpenOrSkip();
  if (!window) GTEST_SKIP() << "no window can be made here";
  HWND hwnd = HandleOf(*window);
  EXPECT_FALSE(window->KeyPending());
  EXPECT_FALSE(window->MousePending());
  // Posted messages need neither real input nor the focus.
  PostMessageW(hwnd, WM_KEYDOWN, 'A', 0);
  PostMessageW(hwnd, WM_LBUTTONDOWN, 0, MAKELPARAM(5, 5));
  // Both must have arrived before the reads, so that the checks after them show one read emptying
  // each queue.
  ASSERT_TRUE(WaitFor([&] { return window->KeyPending() && window->MousePending(); }));
  window->ReadKey();
  window->ReadMouse();
  EXPECT_FALSE(window->KeyPending());
  EXPECT_FALSE(window->MousePending());
}

}  // namespace
}  // namespace qx::platform
