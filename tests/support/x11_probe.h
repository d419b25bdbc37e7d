// A virtual X server for the window tests, and a client connection of the test's own that
// looks at a window from outside and acts on it as a user or a window manager would.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

struct _XDisplay;

namespace qx::testing {

class Xvfb {
 public:
  Xvfb() = default;
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  ~Xvfb() { Stop(); }

  // Starts Xvfb with one screen of width × height pixels at 24 bits; false when Xvfb is not
  // installed or does not come up within a generous time.
  bool Start(int width, int height);
  void Stop();
  // ":N" once started.
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<Child> server_;
  std::string display_;
};

class X11Probe {
 public:
  explicit X11Probe(const std::string& display);
  X11Probe(const X11Probe&) = delete;
  X11Probe& operator=(const X11Probe&) = delete;
  ~X11Probe();

  bool connected() const { return display_ != nullptr; }

  struct Geometry {
    bool exists = false;
    bool viewable = false;
    int x = 0;  // the drawing area on the screen
    int y = 0;
    int width = 0;
    int height = 0;
  };
  Geometry WindowGeometry(unsigned long window);
  // _NET_WM_NAME (UTF-8) when set, otherwise WM_NAME.
  std::string WindowTitle(unsigned long window);
  // The first window under the root (searched depth first) whose title is `title`, or 0: how
  // a test finds the window of a program it started.
  unsigned long FindWindowByTitle(const std::string& title);
  // True when the window asks the window manager for exactly this size, no more, no less.
  bool AsksForFixedSize(unsigned long window, int width, int height);

  // The screen's pixels (0xRRGGBB) of a rectangle, as the X server shows them.
  std::vector<uint32_t> Capture(int x, int y, int width, int height);

  // The close control: the WM_DELETE_WINDOW message a window manager sends when the user
  // clicks the close button.
  void SendClose(unsigned long window);
  // `rounds` rounds of key presses and releases, button clicks, wheel turns and motion.
  void SendInput(unsigned long window, int rounds);
  // Waits until the X server has handled everything this connection sent.
  void Sync();

 private:
  _XDisplay* display_ = nullptr;
};

}  // namespace qx::testing
