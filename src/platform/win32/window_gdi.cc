// The window through Win32 and GDI.
//
// The window lives on a thread of its own: that thread creates it and runs its message loop,
// so the window repaints, moves and takes its close control even while the caller's thread is
// busy. The caller's thread presents frames into a DIB section under a lock and copies it to
// the window; WM_PAINT copies from the same DIB. The close control only clears the running
// flag and wakes a waiting caller; the window stays until the object is destroyed.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/win32/dib_section.h"
#include "platform/win32/wide_text.h"
#include "platform/window.h"

namespace qx::platform {
namespace {

constexpr wchar_t kClassName[] = L"QxProgressWindow";
constexpr DWORD kStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr UINT kDestroyMessage = WM_APP + 1;

// Queued input the window has not handed out yet. Only counts are kept, since the loop discards
// every message; a bound keeps a flood from growing anything.
class InputQueue {
 public:
  void Push() {
    int pending = pending_.load();
    while (pending < kCapacity && !pending_.compare_exchange_weak(pending, pending + 1)) {
    }
  }
  bool Pending() const { return pending_.load() > 0; }
  void Take() {
    int pending = pending_.load();
    while (pending > 0 && !pending_.compare_exchange_weak(pending, pending - 1)) {
    }
  }

 private:
  static constexpr int kCapacity = 1024;
  std::atomic<int> pending_{0};
};

// The last presented frame as a DIB section selected into a memory DC.
class Frame {
 public:
  ~Frame() { Release(); }

  // Copies `pixels` in, making the DIB anew only when the size changed.
  bool Store(const uint32_t* pixels, int width, int height) {
    if (width <= 0 || height <= 0) return false;
    if (width != width_ || height != height_ || bitmap_ == nullptr) {
      Release();
      dc_ = CreateCompatibleDC(nullptr);
      bitmap_ = CreateTopDownDib(dc_, width, height, &bits_);
      if (dc_ == nullptr || bitmap_ == nullptr) {
        Release();
        return false;
      }
      previous_ = SelectObject(dc_, bitmap_);
      width_ = width;
      height_ = height;
    }
    GdiFlush();
    // 0x00RRGGBB words are the DIB's blue, green, red, unused bytes in memory.
    std::memcpy(bits_, pixels, static_cast<size_t>(width) * height * 4);
    return true;
  }

  // Before the first frame the area is black rather than what lay beneath the window.
  void PaintOn(HDC target, const RECT& area) const {
    if (bitmap_ != nullptr) {
      BitBlt(target, 0, 0, width_, height_, dc_, 0, 0, SRCCOPY);
    } else {
      FillRect(target, &area, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    }
  }

 private:
  void Release() {
    if (dc_ != nullptr && previous_ != nullptr) SelectObject(dc_, previous_);
    if (bitmap_ != nullptr) DeleteObject(bitmap_);
    if (dc_ != nullptr) DeleteDC(dc_);
    dc_ = nullptr;
    bitmap_ = nullptr;
    previous_ = nullptr;
    bits_ = nullptr;
    width_ = height_ = 0;
  }

  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ previous_ = nullptr;
  void* bits_ = nullptr;
  int width_ = 0;
  int height_ = 0;
};

bool RegisterWindowClass(WNDPROC procedure) {
  static const bool registered = [procedure] {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.style = CS_HREDRAW | CS_VREDRAW;
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.hIcon = LoadIconW(GetModuleHandleW(nullptr), L"IDI_ICON1");
    window_class.hIconSm = window_class.hIcon;
    window_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    window_class.hbrBackground = nullptr;
    window_class.lpszClassName = kClassName;
    return RegisterClassExW(&window_class) != 0;
  }();
  return registered;
}

class GdiWindow final : public Window {
 public:
  GdiWindow() : wake_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

  ~GdiWindow() override {
    if (hwnd_ != nullptr) PostMessageW(hwnd_, kDestroyMessage, 0, 0);
    if (thread_.joinable()) thread_.join();
    if (wake_ != nullptr) CloseHandle(wake_);
  }

  // Starts the window thread and waits until it has made the window (or failed to).
  bool Open(int width, int height) {
    if (wake_ == nullptr || !RegisterWindowClass(&GdiWindow::Procedure)) return false;
    thread_ = std::thread([this, width, height] { RunWindowThread(width, height); });
    std::unique_lock<std::mutex> lock(start_mutex_);
    start_changed_.wait(lock, [this] { return started_; });
    return hwnd_ != nullptr;
  }

  // Messages are handled on the window's own thread; nothing waits for this one.
  void PumpMessages() override {}

  bool IsRunning() override { return running_.load(); }
  bool KeyPending() override { return keys_.Pending(); }
  void ReadKey() override { keys_.Take(); }
  bool MousePending() override { return mouse_.Pending(); }
  void ReadMouse() override { mouse_.Take(); }

  void Present(const uint32_t* pixels, int width, int height) override {
    std::lock_guard<std::mutex> lock(frame_mutex_);
    if (!frame_.Store(pixels, width, height)) return;
    HDC dc = GetDC(hwnd_);
    if (dc == nullptr) return;
    RECT area{0, 0, width, height};
    frame_.PaintOn(dc, area);
    ReleaseDC(hwnd_, dc);
  }

  void WaitUntil(int64_t deadline) override {
    for (;;) {
      if (!running_.load()) return;
      const int64_t now = MonotonicNanos();
      if (now >= deadline) return;
      // Whole milliseconds, rounded up, so the wait never ends before the slot.
      const int64_t millis = (deadline - now + 999999) / 1000000;
      WaitForSingleObject(wake_, static_cast<DWORD>(std::min<int64_t>(millis, 1000)));
    }
  }

  void SetTitle(const char* text) override {
    std::wstring title;
    GbkToWide(text, &title, false);
    SetWindowTextW(hwnd_, title.c_str());
  }

  void MoveOuterTo(int x, int y) override { SetWindowPos(hwnd_, HWND_TOP, x, y, 0, 0, SWP_NOSIZE); }

  void BringToForeground() override { SwitchToThisWindow(hwnd_, TRUE); }

  void Show() override {
    ShowWindow(hwnd_, SW_SHOW);
    running_.store(true);
  }

  void Hide() override { ShowWindow(hwnd_, SW_HIDE); }

  uintptr_t NativeHandle() const override { return reinterpret_cast<uintptr_t>(hwnd_); }

 private:
  void RunWindowThread(int width, int height) {
    RECT outer{0, 0, width, height};
    AdjustWindowRectEx(&outer, kStyle, FALSE, 0);
    HWND hwnd = CreateWindowExW(0, kClassName, L"", kStyle, 0, 0, outer.right - outer.left,
                                outer.bottom - outer.top, nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (hwnd != nullptr) ShowWindow(hwnd, SW_SHOW);
    {
      std::lock_guard<std::mutex> lock(start_mutex_);
      hwnd_ = hwnd;
      started_ = true;
    }
    start_changed_.notify_all();
    if (hwnd == nullptr) return;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }

  static LRESULT CALLBACK Procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<GdiWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
    return self->Handle(hwnd, message, wparam, lparam);
  }

  LRESULT Handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
      case WM_CLOSE:
        running_.store(false);
        SetEvent(wake_);
        return 0;  // the window stays; the caller decides what closing means
      case WM_ERASEBKGND:
        return 1;  // the frame covers the whole drawing area
      case WM_PAINT: {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(hwnd, &paint);
        {
          std::lock_guard<std::mutex> lock(frame_mutex_);
          frame_.PaintOn(dc, paint.rcPaint);
        }
        EndPaint(hwnd, &paint);
        return 0;
      }
      case WM_KEYDOWN:
      case WM_SYSKEYDOWN:
        keys_.Push();
        break;
      case WM_MOUSEMOVE:
      case WM_LBUTTONDOWN:
      case WM_LBUTTONUP:
      case WM_RBUTTONDOWN:
      case WM_RBUTTONUP:
      case WM_MBUTTONDOWN:
      case WM_MBUTTONUP:
      case WM_MOUSEWHEEL:
        mouse_.Push();
        break;
      case kDestroyMessage:
        DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY:
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        PostQuitMessage(0);
        return 0;
      default:
        break;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }

  HANDLE wake_;
  std::thread thread_;
  std::mutex start_mutex_;
  std::condition_variable start_changed_;
  bool started_ = false;
  HWND hwnd_ = nullptr;
  std::atomic<bool> running_{true};
  InputQueue keys_;
  InputQueue mouse_;
  std::mutex frame_mutex_;
  Frame frame_;
};

}  // namespace

bool PrimaryScreenSize(int* width, int* height) {
  HDC screen = CreateDCA("DISPLAY", nullptr, nullptr, nullptr);
  if (screen == nullptr) return false;
  const int horizontal = GetDeviceCaps(screen, HORZRES);
  const int vertical = GetDeviceCaps(screen, VERTRES);
  DeleteDC(screen);
  if (horizontal <= 0 || vertical <= 0) return false;
  *width = horizontal;
  *height = vertical;
  return true;
}

std::unique_ptr<Window> OpenWindow(int width, int height) {
  auto window = std::make_unique<GdiWindow>();
  if (!window->Open(width, height)) return nullptr;
  return window;
}

}  // namespace qx::platform
