// The proxy a Windows request goes through when none is configured: the current user's
// proxy settings (automatic detection, an auto-configuration script, a fixed proxy), resolved
// once per server for the life of the process.
#pragma once

#include <windows.h>

#include <string>

#include "platform/cancel.h"

namespace qx::platform {

// How a request reaches its server under the user's settings.
struct ProxyRoute {
  enum class Kind {
    kDefault,  // the session's own setting: nothing in the user's settings applies
    kDirect,   // straight to the server, as an auto-configuration script said
    kNamed,    // through `proxy` (a WinHTTP proxy list) unless the host is in `bypass`
  };
  Kind kind = Kind::kDefault;
  std::wstring proxy;
  std::wstring bypass;
};

enum class ProxyLookup { kFound, kCancelled };

// Whether a proxy bypass list as the user's settings write it (entries separated by ';' or
// blanks; "name", "*.domain", "10.*", "<local>" for names without a dot) keeps `host` off the
// proxy. WinHTTP applies the list to its own requests; the link to the update server asks here.
bool BypassListCovers(const std::wstring& list, const std::wstring& host);

// The route for a request to `url` (http or https) on `host`. The first request to a server
// may wait for automatic detection, ten seconds at most and never past a cancel; later ones take
// the remembered answer. Loopback hosts always keep the session's setting.
ProxyLookup FindProxyRoute(const std::wstring& url, const std::wstring& host, const CancelSignal* cancel,
                           ProxyRoute* route);

}  // namespace qx::platform
