// What the two libcurl users of this program, the HTTP client and the page reader, share.
#pragma once

#include <curl/curl.h>

#include <string>

namespace qx::platform {

// libcurl's process-wide set-up, done once; false when it failed. It is never undone: a page may
// still be read on another thread when the HTTP client is torn down, and libcurl's global
// clean-up must not run while any transfer lives.
bool InitializeCurl();

// The options every transfer sets alike: the URL, HTTP and HTTPS only, no signals (transfers
// run on threads), peer and host verification, and the configured proxy (without one, libcurl
// takes the usual proxy variables of the environment; a configured proxy serves every host,
// loopback included).
void SetCommonCurlOptions(CURL* easy, const std::string& url);

}  // namespace qx::platform
