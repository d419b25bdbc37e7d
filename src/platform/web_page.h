// Web page service: reads the body of an HTTP or HTTPS page as a stream, whatever its status.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace qx::platform {

class WebPage {
 public:
  virtual ~WebPage() = default;
  // Reads up to `length` bytes of the body into `buffer`, waiting until that many have come or
  // the body has ended. Returns the number of bytes read; 0 at the end of the body or on an
  // error (a transfer that stalls past its time limit ends like an error).
  virtual size_t Read(char* buffer, size_t length) = 0;
};

// Opens `url` with a fresh request (no cache, the system's proxy settings, redirects followed)
// and the user agent "Application". Null when the request cannot be made or answered at all.
// Connecting and the whole transfer are bounded in time so a dead page cannot hold the caller.
std::unique_ptr<WebPage> OpenWebPage(const std::string& url);

}  // namespace qx::platform
