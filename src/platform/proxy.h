// The HTTP proxy a transfer goes through: its address and, when the publisher gave them, the
// credentials it asks for. One parser reads the configured text for the settings' check and for
// every backend alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qx::platform {

struct ProxyServer {
  // A host name, an IPv4 address or an IPv6 address (without its brackets); empty: no proxy
  // configured, the system's own proxy settings apply.
  std::string host;
  uint16_t port = 0;
  // Decoded; never logged, shown or written. Empty user: no credentials configured.
  std::string user;
  std::string password;

  bool configured() const { return !host.empty(); }
  bool hasCredentials() const { return !user.empty(); }
  // "HOST:PORT", an IPv6 address in brackets: the proxy's name for the log and the backends.
  std::string HostPort() const;
  // "http://HOST:PORT", without the credentials.
  std::string Url() const;
};

// Reads "http://[USER[:PASSWORD]@]HOST:PORT[/]": the scheme in any letter case; the user and the
// password percent-encoded as in any URL (decoded, and refused when they then hold a control
// character); HOST a name of letters, digits, '.', '-' and '_', or an IPv6 address in brackets
// (an unbracketed one is refused: its last ':' cannot be told from the port's); PORT 1..65535.
// False for anything else, leaving `proxy` unchanged.
bool ParseProxyUrl(std::string_view text, ProxyServer* proxy);

// `text` with each "%XY" replaced by its byte; false when a '%' is not followed by two hex digits.
bool PercentDecode(std::string_view text, std::string* decoded);

// The proxy the system's settings name for a plain TCP connection to `host`:`port` (the link to
// the update server): on Windows the user's proxy settings as for "https://HOST:PORT"; elsewhere
// the environment's https_proxy, then all_proxy (either letter case), unless no_proxy names the
// host. Not configured when none applies or it is not of the form ParseProxyUrl reads.
ProxyServer SystemProxyFor(const std::string& host, uint16_t port);

}  // namespace qx::platform
