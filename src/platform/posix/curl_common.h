// What the two libcurl users of this program, the HTTP client and the page reader, share.
#pragma once

#include <curl/curl.h>

#include <string>

#include "platform/proxy.h"

namespace qx::platform {

// libcurl's process-wide set-up, done once; false when it failed. It is never undone: a page may
// still be read on another thread when the HTTP client is torn down, and libcurl's global
// clean-up must not run while any transfer lives.
bool InitializeCurl();

// The options every transfer sets alike: the URL, HTTP and HTTPS only, no signals (transfers
// run on threads), peer and host verification, and the proxy: a configured one serves every host,
// loopback included, with its credentials; without one libcurl takes the usual proxy variables of
// the environment. Either way libcurl answers a 407 with the safest scheme the proxy offers.
void SetCommonCurlOptions(CURL* easy, const std::string& url, const ProxyServer& proxy);

// Whether the response that ended a transfer was a proxy's 407 (to the request itself, or to the
// CONNECT of an https tunnel).
bool EndedInProxyRefusal(CURL* easy);

}  // namespace qx::platform
