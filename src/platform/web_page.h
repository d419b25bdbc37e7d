// Web page service: reads the body of an HTTP or HTTPS page as a stream, whatever its status.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/cancel.h"
#include "platform/proxy.h"

namespace qx::platform {

// The most body bytes a page keeps between reads, whatever the server sends (the HTTP
// library's own receive buffer comes on top).
constexpr size_t kWebPageBufferBytes = 16 * 1024;

// The most body bytes a page may send. The address it answers fits in 80 bytes, but it may sit
// in a later 4 KiB chunk of an HTML page; a page past this is no address-echo page, and its
// transfer fails there rather than be read on.
constexpr size_t kWebPageBodyLimit = 64 * 1024;

class WebPage {
 public:
  virtual ~WebPage() = default;
  // Reads up to `length` bytes of the body into `buffer`, waiting until that many have come or
  // the body has ended. Returns the number of bytes read; 0 at the end of the body or once the
  // transfer has failed.
  virtual size_t Read(char* buffer, size_t length) = 0;
  // True once the transfer has failed rather than ended: it stalled past its time limit, the
  // connection broke, the body came shorter than announced, or it was cancelled. A read that
  // returns fewer bytes than asked tells which through this. (A page held in memory never fails.)
  virtual bool Failed() const { return false; }
  // The most body bytes the page has held at once between reads (bounded by
  // kWebPageBufferBytes), for diagnostics and tests.
  virtual size_t PeakBufferedBytes() const { return 0; }
};

// Opens `url` with a fresh request (no cache, redirects followed) and the user agent
// "Application", through `proxy` when it is configured (with its credentials), else the system's
// proxy settings; a proxy's 407 that cannot be answered gives no page. Null when the request cannot be made
// or answered at all, or when the transfer has already failed by the time its answer is known (a short body
// that arrived whole at once); a transfer that fails later fails the page's reads. Connecting and the whole
// transfer are bounded in time so a dead page cannot hold the caller. `cancel`, when set, must outlive the
// page: cancelling it fails the opening or the transfer, and a call blocked on the network returns within a
// fraction of a second. Cancelling never blocks the thread that cancels.
std::unique_ptr<WebPage> OpenWebPage(const std::string& url, const ProxyServer& proxy = ProxyServer(),
                                     const CancelSignal* cancel = nullptr);

}  // namespace qx::platform
