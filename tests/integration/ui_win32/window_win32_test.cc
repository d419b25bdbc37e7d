/*
 * Checks the platform window against Windows itself: a window is opened through the platform
 * interface, and its native handle is then used to read back style, title, place and pixels or to
 * post messages to it. The tests open a window of their own and are skipped where none can be
 * made. Effects that may take a moment to show are polled with WaitFor, and one test also draws
 * text into a frame and saves what the screen shows.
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

constexpr int kWidth = 500;
constexpr int kHeight = 200;
constexpr int64_t kSecond = 1000000000;

HWND HandleOf(const Window& window) { return reinterpret_cast<HWND>(window.NativeHandle()); }

// Waits, for a few seconds at most, until `done` holds.
template <typename Condition>
bool WaitFor(Condition done) {
  // The condition is tested before the clock, so one that already holds returns at once without
  // sleeping. Otherwise it is tried about every 10 ms for 10 s.
  const int64_t deadline = MonotonicNanos() + 10 * kSecond;
  while (!done()) {
    if (MonotonicNanos() > deadline) return false;
    SleepMillis(10);
  }
  return true;
}

// Gives null when no window could be made. The skip itself stands in the tests, because GTEST_SKIP
// returns only from the function it is written in.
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
  // The section's pixel memory is reached directly through bits. It belongs to the bitmap and is
  // gone after DeleteObject, so the file is written before the cleanup.
  HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ previous = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, kWidth, kHeight, source, 0, 0, SRCCOPY);
  // GDI may batch its calls; the copy must be finished before the pixels are read through the
  // pointer.
  GdiFlush();
  // BMP rows are padded to a multiple of four bytes. At 500 pixels that is 1500 + 3 = 1503,
  // rounded down to 1500, so no padding is needed; 501 pixels would take 1504.
  const DWORD row = (kWidth * 3 + 3) & ~3u;
  BITMAPFILEHEADER file{};
  file.bfType = 0x4D42;
  // The pixels follow the two headers directly: 14 + 40 = 54 bytes, which makes the whole file 54
  // + 1500 × 200 = 300054 bytes.
  file.bfOffBits = sizeof file + sizeof info.bmiHeader;
  file.bfSize = file.bfOffBits + row * kHeight;
  if (std::FILE* out = std::fopen(path, "wb")) {
    std::fwrite(&file, sizeof file, 1, out);
    std::fwrite(&info.bmiHeader, sizeof info.bmiHeader, 1, out);
    std::fwrite(bits, row * kHeight, 1, out);
    std::fclose(out);
  }
  // A bitmap cannot be deleted properly while it is selected into a device context, so the former
  // one goes back first.
  SelectObject(memory, previous);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(hwnd, source);
}

// Paints every glyph mask it is handed into a white-on-black frame.
class FramePainter : public GlyphPainter {
 public:
  // The frame is borrowed: it must outlive the painter and hold kWidth × kHeight pixels.
  explicit FramePainter(std::vector<uint32_t>* frame) : frame_(frame) {}
  void PaintGlyph(int left, int top, const uint8_t* coverage, int width, int height, int pitch) override {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const int fx = left + x;
        const int fy = top + y;
        // Glyphs may reach past the frame. Without this check a column of -1 would land at the end
        // of the row above.
        if (fx < 0 || fy < 0 || fx >= kWidth || fy >= kHeight) continue;
        // Rows of the mask lie pitch bytes apart, which may differ from width. The coverage
        // becomes a grey that replaces the pixel, so 0x80 gives 0x808080, and zero leaves the
        // background alone.
        const uint32_t c = coverage[y * pitch + x];
        if (c == 0) continue;
        (*frame_)[fy * kWidth + fx] = c << 16 | c << 8 | c;
        ++painted;
      }
    }
  }
  // Counts pixels with ink inside the frame, not glyphs.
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

  window->SetTitle("Update \xB8\xFC\xD0\xC2");  // GBK for U+66F4 U+65B0
  // Read back as UTF-16, so the comparison proves that the GBK bytes were converted and not passed
  // on as they were.
  wchar_t title[64] = {};
  GetWindowTextW(hwnd, title, 64);
  EXPECT_STREQ(title, L"Update \x66F4\x65B0");

  int screen_width = 0;
  int screen_height = 0;
  ASSERT_TRUE(PrimaryScreenSize(&screen_width, &screen_height));
  EXPECT_EQ(screen_width, GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(screen_height, GetSystemMetrics(SM_CYSCREEN));
  // The position is that of the outer frame with caption and borders, hence the comparison with
  // GetWindowRect and not with the client area.
  window->MoveOuterTo(120, 80);
  RECT outer{};
  GetWindowRect(hwnd, &outer);
  EXPECT_EQ(outer.left, 120);
  EXPECT_EQ(outer.top, 80);
  EXPECT_EQ(client.right - client.left, kWidth) << "moving keeps the size";

  // A frame with a coloured band and a line of text.
  std::vector<uint32_t> frame(kWidth * kHeight, 0x000000);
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
  // The point (10, 180) lies in the band from row 150 down, well below the text at 40. The frame
  // keeps red in the high byte while COLORREF keeps it in the low one, so the expected value is
  // built with RGB.
  ASSERT_TRUE(WaitFor([&] {
    HDC dc = GetDC(hwnd);
    const COLORREF pixel = GetPixel(dc, 10, 180);
    ReleaseDC(hwnd, dc);
    return pixel == RGB(0x33, 0x66, 0xCC);
  })) << "the presented frame is the window's face";
  SaveScreenshot(hwnd, "ui_window_win32.bmp");
}

TEST(Win32WindowTest, TheCloseControlOnlyStopsTheLoopAndWakesTheWait) {
  std::unique_ptr<Window> window = OpenOrSkip();
  if (!window) GTEST_SKIP() << "no window can be made here";
  HWND hwnd = HandleOf(*window);
  EXPECT_TRUE(window->IsRunning());
  // The delay gives this thread time to enter WaitUntil, so that the close arrives during the
  // wait. Posting returns at once and leaves the handling to the window.
  std::thread closer([hwnd] {
    SleepMillis(200);
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
  });
  // Far longer than the 200 ms before the close, so a wait that misses the message is plainly told
  // apart from one that was woken.
  const int64_t deadline = MonotonicNanos() + 60 * kSecond;
  window->WaitUntil(deadline);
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
  // Both queues must start empty, or the checks after the posts would prove nothing.
  EXPECT_FALSE(window->KeyPending());
  EXPECT_FALSE(window->MousePending());
  PostMessageW(hwnd, WM_KEYDOWN, 'A', 0);
  PostMessageW(hwnd, WM_LBUTTONDOWN, 0, MAKELPARAM(5, 5));
  ASSERT_TRUE(WaitFor([&] { return window->KeyPending() && window->MousePending(); }));
  // One message of each kind was posted, so a single read from each queue must leave it empty.
  window->ReadKey();
  window->ReadMouse();
  EXPECT_FALSE(window->KeyPending());
  EXPECT_FALSE(window->MousePending());
}

}  // namespace
}  // namespace qx::platform
