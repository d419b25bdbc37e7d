// The window through SDL2 (X11 or Wayland underneath).
//
// SDL delivers a window's system messages only to the thread that created it, and only when
// that thread pumps its event queue; there is no thread of the kit that repaints or takes the
// close control by itself. So the frame loop, which owns the window, pumps at the start of
// every frame and keeps pumping while it waits for the next frame slot: it sleeps in
// SDL_WaitEventTimeout, which wakes as soon as a message arrives. The window thus repaints,
// notices its close control and takes input within a fraction of a frame, while the drawing
// stays on the same thread and needs no lock.
#include <SDL.h>
#include <SDL_syswm.h>

#include <algorithm>
#include <cstring>

#include "platform/clock.h"
#include "platform/posix/gbk_text.h"
#include "platform/window.h"

namespace qx::platform {
namespace {

// SDL's video subsystem, started once for the life of the process.
bool StartVideo() {
  static const bool started = [] {
    // Ctrl-C and termination signals keep their usual effect instead of becoming a quit
    // message, and an updater window does not hold the screen saver off.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    // Frames are drawn in memory and copied to the window system's own buffer. An accelerated
    // window surface would make SDL recreate the window for OpenGL (a new native window) and
    // needs a GPU that a plain desktop or a virtual server may not have.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    return SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
  }();
  return started;
}

// Queued input the window has not handed out yet. Only counts are kept, since the loop
// discards every message; a bound keeps a flood from growing anything.
class InputQueue {
 public:
  void Push() { pending_ = std::min(pending_ + 1, kCapacity); }
  bool Pending() const { return pending_ > 0; }
  void Take() { pending_ = std::max(pending_ - 1, 0); }

 private:
  static constexpr int kCapacity = 1024;
  int pending_ = 0;
};

class SdlWindow final : public Window {
 public:
  explicit SdlWindow(SDL_Window* window) : window_(window), id_(SDL_GetWindowID(window)) {
    // Keystrokes are wanted as key presses only, without an input method in between.
    SDL_StopTextInput();
  }

  ~SdlWindow() override {
    if (frame_) SDL_FreeSurface(frame_);
    SDL_DestroyWindow(window_);
  }

  void PumpMessages() override {
    SDL_Event event;
    while (SDL_PollEvent(&event)) Handle(event);
  }

  bool IsRunning() override { return running_; }
  bool KeyPending() override { return keys_.Pending(); }
  void ReadKey() override { keys_.Take(); }
  bool MousePending() override { return mouse_.Pending(); }
  void ReadMouse() override { mouse_.Take(); }

  void Present(const uint32_t* pixels, int width, int height) override {
    if (frame_ == nullptr || frame_->pixels != pixels || frame_->w != width || frame_->h != height) {
      if (frame_) SDL_FreeSurface(frame_);
      // 0x00RRGGBB words: SDL's RGB888 in the host's byte order. The surface only wraps them.
      frame_ = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<uint32_t*>(pixels), width, height, 32, width * 4,
                                                  SDL_PIXELFORMAT_RGB888);
    }
    Repaint();
  }

  void WaitUntil(int64_t deadline) override {
    for (;;) {
      PumpMessages();
      if (!running_) return;  // closed: the next frame ends the loop at once
      const int64_t now = MonotonicNanos();
      if (now >= deadline) return;
      // Whole milliseconds, rounded up, so the wait never ends before the slot.
      const int64_t millis = (deadline - now + 999999) / 1000000;
      SDL_WaitEventTimeout(nullptr, static_cast<int>(std::min<int64_t>(millis, 1000)));
    }
  }

  void SetTitle(const char* text) override { SDL_SetWindowTitle(window_, GbkDecoder().ToUtf8(text).c_str()); }

  void MoveOuterTo(int x, int y) override {
    // SDL places the drawing area; the decorations (none without a window manager) lie
    // above and left of it.
    int top = 0;
    int left = 0;
    if (SDL_GetWindowBordersSize(window_, &top, &left, nullptr, nullptr) != 0) top = left = 0;
    SDL_SetWindowPosition(window_, x + left, y + top);
    SDL_RaiseWindow(window_);
  }

  void BringToForeground() override { SDL_RaiseWindow(window_); }

  void Show() override {
    SDL_ShowWindow(window_);
    running_ = true;
  }

  void Hide() override {
    SDL_HideWindow(window_);
    PumpMessages();
  }

  uintptr_t NativeHandle() const override {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window_, &info)) return 0;
#if defined(SDL_VIDEO_DRIVER_X11)
    if (info.subsystem == SDL_SYSWM_X11) return static_cast<uintptr_t>(info.info.x11.window);
#endif
    return 0;
  }

 private:
  void Handle(const SDL_Event& event) {
    switch (event.type) {
      case SDL_QUIT:
        running_ = false;
        break;
      case SDL_WINDOWEVENT:
        if (event.window.windowID != id_) break;
        if (event.window.event == SDL_WINDOWEVENT_CLOSE) running_ = false;
        if (event.window.event == SDL_WINDOWEVENT_EXPOSED) Repaint();
        break;
      case SDL_KEYDOWN:
        keys_.Push();
        break;
      case SDL_MOUSEMOTION:
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP:
      case SDL_MOUSEWHEEL:
        mouse_.Push();
        break;
      default:
        break;
    }
  }

  // Copies the last presented frame to the window.
  void Repaint() {
    if (frame_ == nullptr) return;
    SDL_Surface* target = SDL_GetWindowSurface(window_);
    if (target == nullptr) return;
    SDL_BlitSurface(frame_, nullptr, target, nullptr);
    SDL_UpdateWindowSurface(window_);
  }

  SDL_Window* window_;
  Uint32 id_;
  SDL_Surface* frame_ = nullptr;
  bool running_ = true;
  InputQueue keys_;
  InputQueue mouse_;
};

}  // namespace

bool PrimaryScreenSize(int* width, int* height) {
  if (!StartVideo()) return false;
  SDL_Rect bounds;
  if (SDL_GetNumVideoDisplays() < 1 || SDL_GetDisplayBounds(0, &bounds) != 0) return false;
  *width = bounds.w;
  *height = bounds.h;
  return true;
}

std::unique_ptr<Window> OpenWindow(int width, int height) {
  if (!StartVideo()) return nullptr;
  // Not resizable, so no maximize control either; shown at once, at (0, 0) until moved.
  SDL_Window* window = SDL_CreateWindow("", 0, 0, width, height, SDL_WINDOW_SHOWN);
  if (window == nullptr) return nullptr;
  return std::make_unique<SdlWindow>(window);
}

}  // namespace qx::platform
