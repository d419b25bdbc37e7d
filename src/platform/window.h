// Window service: one fixed-size window with a drawing surface presented from memory, its close
// control, its keyboard and mouse queues, and waiting for a frame slot while the window stays
// responsive. Every call comes from the thread that opened the window.
#pragma once

#include <cstdint>
#include <memory>

namespace qx::platform {

class Window {
 public:
  virtual ~Window() = default;

  // Handles the system messages waiting for the window: repaint from the last presented
  // frame, the close control, keystrokes and mouse messages into the queues.
  virtual void PumpMessages() = 0;

  // True until the close control has been used or the window is gone. The close control
  // changes nothing else: the window stays where it is.
  virtual bool IsRunning() = 0;

  virtual bool KeyPending() = 0;
  // Takes one keystroke from the queue (nothing when it is empty).
  virtual void ReadKey() = 0;
  virtual bool MousePending() = 0;
  // Takes one mouse message from the queue (nothing when it is empty).
  virtual void ReadMouse() = 0;

  // Shows `pixels` (row after row, 0xRRGGBB, `width` pixels a row) as the window's face. The
  // memory must stay valid and unchanged in size until the next call: repaints copy from it.
  virtual void Present(const uint32_t* pixels, int width, int height) = 0;

  // Returns when MonotonicNanos() has reached `deadline`, handling system messages meanwhile;
  // at once when the close control is used.
  virtual void WaitUntil(int64_t deadline) = 0;

  // The title bar text, 8-bit (ASCII, or GBK for Chinese).
  virtual void SetTitle(const char* text) = 0;
  // Moves the window, keeping its size, so that its outer top-left corner (decorations
  // included) lies at (x, y) on the screen, and puts it at the top of the window order.
  virtual void MoveOuterTo(int x, int y) = 0;
  virtual void BringToForeground() = 0;
  virtual void Show() = 0;
  // Hides the window; it is not destroyed.
  virtual void Hide() = 0;

  // The native window identifier (an X11 window id, a Windows HWND); 0 when there is none.
  virtual uintptr_t NativeHandle() const = 0;
};

// Width and height in pixels of the primary screen; false when there is no screen.
bool PrimaryScreenSize(int* width, int* height);

// Opens and shows a window with a drawing area of `width` × `height`, a title bar with close
// and minimize controls, no maximize control, not resizable, not top-most, first placed at
// (0, 0). Null when no window can be created (no display, no window system).
std::unique_ptr<Window> OpenWindow(int width, int height);

}  // namespace qx::platform
