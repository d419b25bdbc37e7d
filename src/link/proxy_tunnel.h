// The update server's link through an HTTP proxy: a CONNECT tunnel, answered with Basic or
// Digest credentials when the proxy asks, after which the session speaks its own bytes inside.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "platform/net.h"
#include "platform/proxy.h"
#include "platform/status.h"

namespace qx {

// The longest the proxy's TCP handshake may take, the longest a proxy may take to answer a
// CONNECT, and the most bytes its answer's head may have.
constexpr uint32_t kTunnelConnectMillis = 10000;
constexpr uint32_t kTunnelAnswerMillis = 10000;
constexpr size_t kTunnelHeadLimit = 16 * 1024;

// One challenge of a Proxy-Authenticate header: its scheme and its parameters (quotes removed).
struct ProxyChallenge {
  std::string scheme;  // as sent ("Basic", "Digest", "NTLM", ...)
  std::vector<std::pair<std::string, std::string>> params;
  std::string Param(std::string_view name) const;  // "" when absent; names without regard to case
};

// The challenges of one Proxy-Authenticate value (a value holds one challenge; its parameters
// are comma-separated name=value or name="value").
ProxyChallenge ParseProxyChallenge(std::string_view value);

// The Proxy-Authorization value answering `challenge` for `method` `uri` with `proxy`'s
// credentials; empty when the scheme is neither Basic nor Digest (MD5, MD5-sess; qop auth or
// none). `cnonce` is the client's nonce for Digest.
std::string ProxyAuthorization(const ProxyChallenge& challenge, const platform::ProxyServer& proxy,
                               const std::string& method, const std::string& uri, const std::string& cnonce);

// The challenge to answer among those offered: Digest before Basic; null when none is one
// of those two.
const ProxyChallenge* PreferredChallenge(const std::vector<ProxyChallenge>& offered);

// An open tunnel: the socket (its bytes now go to the server) and the scheme that opened it.
struct ProxyTunnel {
  platform::SocketHandle socket = platform::kNoSocket;
  std::string scheme;        // "none", "Basic" or "Digest"
  bool authRefused = false;  // the proxy's last answer was a 407: asking again would not help
};

// Connects to `proxy` and asks it for a tunnel to `host`:`port` (the proxy resolves the name),
// answering one 407 with the configured credentials. Each connection is awaited for
// kTunnelConnectMillis, each answer for kTunnelAnswerMillis at most. kConnect names the proxy and
// how the connection failed when it cannot be reached;
// kProxyRefused names it and the schemes it offered for a 407 it still sends; kRefused when it
// answers the CONNECT with any other status; kTimeout, kTooLarge, kTransfer for an answer that does not come
// whole.
platform::Status OpenProxyTunnel(platform::Env& env, const platform::ProxyServer& proxy,
                                 const std::string& host, uint16_t port, ProxyTunnel* tunnel);

}  // namespace qx
