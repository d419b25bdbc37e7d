#include "support/x11_probe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

namespace qx::testing {
namespace {

// Xlib's default handler ends the process on a protocol error; with this one the failing call
// returns and its caller checks the result.
int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

bool Xvfb::Start(int width, int height) {
  int ready[2];
  if (pipe(ready) != 0) return false;
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  ChildOptions options;
  options.output = Stream::kDiscard;
  options.errors = Stream::kDiscard;
  options.die_with_parent = true;
  // -displayfd: Xvfb picks a free display number and writes it here once it accepts clients.
  server_ =
      std::make_unique<Child>("Xvfb",
                              std::vector<std::string>{"-displayfd", std::to_string(ready[1]), "-screen", "0",
                                                       screen, "-nolisten", "tcp", "-noreset"},
                              options);
  close(ready[1]);
  if (!server_->started()) {
    close(ready[0]);
    server_.reset();
    return false;
  }
  std::string number;
  pollfd wait{ready[0], POLLIN, 0};
  char c = 0;
  while (poll(&wait, 1, 30000) > 0 && read(ready[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  close(ready[0]);
  if (number.empty() || c != '\n') {
    Stop();
    return false;
  }
  display_ = ":" + number;
  return true;
}

void Xvfb::Stop() {
  if (server_) server_->Stop();
  server_.reset();
}

X11Probe::X11Probe(const std::string& display) {
  // The window's own connection and the probes live on different threads: Xlib must know
  // before the first connection is opened.
  static const bool threadsReady = XInitThreads() != 0;
  (void)threadsReady;
  XSetErrorHandler(IgnoreXErrors);  // a window that is gone reads as "does not exist"
  // Null when the display can't be opened. The query and event methods hand it to Xlib unchecked,
  // so callers must test connected() first.
  display_ = XOpenDisplay(display.c_str());
}

X11Probe::~X11Probe() {
  if (display_) XCloseDisplay(display_);
}

X11Probe::Geometry X11Probe::WindowGeometry(unsigned long window) {
  Geometry geometry;
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display_, window, &attributes)) return geometry;
  geometry.exists = true;
  geometry.viewable = attributes.map_state == IsViewable;
  geometry.width = attributes.width;
  geometry.height = attributes.height;
  Window child = 0;
  // The x and y in the attributes are relative to the parent, which may be a window manager's
  // frame. Translating the window's own origin to the root gives screen coordinates.
  XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &geometry.x, &geometry.y,
                        &child);
  return geometry;
}

std::string X11Probe::WindowTitle(unsigned long window) {
  const Atom netName = XInternAtom(display_, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::string title;
  // The length limit counts 32-bit units, so up to 4096 bytes of title are read. For UTF8_STRING
  // data, count is in bytes.
  if (XGetWindowProperty(display_, window, netName, 0, 1024, False, utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr && type == utf8) {
    title.assign(reinterpret_cast<char*>(data), count);
  }
  if (data) XFree(data);
  if (!title.empty()) return title;
  char* name = nullptr;
  if (XFetchName(display_, window, &name) && name) {
    title = name;
    XFree(name);
  }
  return title;
}

unsigned long X11Probe::FindWindowByTitle(const std::string& title) {
  // Used as a stack: children are pushed on top, so a window's subtree is searched before its
  // remaining siblings. The root's own title is not compared, and an empty `title` matches the
  // first untitled window.
  std::vector<Window> pending{DefaultRootWindow(display_)};
  while (!pending.empty()) {
    const Window window = pending.back();
    pending.pop_back();
    if (window != DefaultRootWindow(display_) && WindowTitle(window) == title) return window;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // A window can vanish between being listed and being queried; it is then skipped and the
    // search goes on.
    if (!XQueryTree(display_, window, &root, &parent, &children, &count)) continue;
    pending.insert(pending.end(), children, children + count);
    if (children) XFree(children);
  }
  return 0;
}

bool X11Probe::AsksForFixedSize(unsigned long window, int width, int height) {
  XSizeHints hints;
  long supplied = 0;
  if (!XGetWMNormalHints(display_, window, &hints, &supplied)) return false;
  // The size fields mean something only when their flags are set, so both flags are tested first.
  return (hints.flags & PMinSize) && (hints.flags & PMaxSize) && hints.min_width == width &&
         hints.max_width == width && hints.min_height == height && hints.max_height == height;
}

std::vector<uint32_t> X11Probe::Capture(int x, int y, int width, int height) {
  std::vector<uint32_t> pixels;
  // Reading from the root captures what is visible on screen, including anything covering the
  // window. A rectangle reaching off the screen makes the call fail, and the result is empty.
  XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (image == nullptr) return pixels;
  pixels.reserve(static_cast<size_t>(width) * height);
  for (int row = 0; row < height; ++row) {
    // Row by row from the top: the pixel at (column, row) lands at index row * width + column.
    for (int column = 0; column < width; ++column) {
      // A 24-bit true-colour screen holds 0xRRGGBB in each pixel value.
      pixels.push_back(static_cast<uint32_t>(XGetPixel(image, column, row) & 0xFFFFFF));
    }
  }
  XDestroyImage(image);
  return pixels;
}

void X11Probe::SendClose(unsigned long window) {
  XEvent event;
  std::memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the message to the client that created the
  // window, whatever events it selected.
  XSendEvent(display_, window, False, NoEventMask, &event);
}

// A round sends 17 events: press and release for four keys and four buttons, then one motion.
// Buttons 4 and 5 are the wheel.
void X11Probe::SendInput(unsigned long window, int rounds) {
  const Window root = DefaultRootWindow(display_);
  const unsigned keycodes[] = {XKeysymToKeycode(display_, XK_a), XKeysymToKeycode(display_, XK_Return),
                               XKeysymToKeycode(display_, XK_Left), XKeysymToKeycode(display_, XK_F5)};
  for (int round = 0; round < rounds; ++round) {
    for (unsigned keycode : keycodes) {
      for (int type : {KeyPress, KeyRelease}) {
        XEvent event;
        std::memset(&event, 0, sizeof event);
        event.xkey.type = type;
        event.xkey.display = display_;
        event.xkey.window = window;
        event.xkey.root = root;
        event.xkey.time = CurrentTime;
        event.xkey.x = 100;
        event.xkey.y = 100;
        event.xkey.keycode = keycode;
        event.xkey.same_screen = True;
        XSendEvent(display_, window, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &event);
      }
    }
    for (unsigned button : {Button1, Button3, Button4, Button5}) {
      for (int type : {ButtonPress, ButtonRelease}) {
        XEvent event;
        std::memset(&event, 0, sizeof event);
        event.xbutton.type = type;
        event.xbutton.display = display_;
        event.xbutton.window = window;
        event.xbutton.root = root;
        event.xbutton.time = CurrentTime;
        // Positions vary with the round but stay bounded: round 450 clicks at x = 100 and moves to
        // (450, 50).
        event.xbutton.x = 50 + round % 400;
        event.xbutton.y = 60;
        event.xbutton.button = button;
        event.xbutton.same_screen = True;
        XSendEvent(display_, window, True, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &event);
      }
    }
    XEvent motion;
    std::memset(&motion, 0, sizeof motion);
    motion.xmotion.type = MotionNotify;
    motion.xmotion.display = display_;
    motion.xmotion.window = window;
    motion.xmotion.root = root;
    motion.xmotion.time = CurrentTime;
    motion.xmotion.x = round % 500;
    motion.xmotion.y = round % 200;
    motion.xmotion.state = Button1Mask;  // a drag
    motion.xmotion.same_screen = True;
    XSendEvent(display_, window, True, PointerMotionMask, &motion);
  }
}

// On return the server has processed the requests, but the window's program may not have read its
// events yet. False keeps events queued on this connection.
void X11Probe::Sync() { XSync(display_, False); }

}  // namespace qx::testing
