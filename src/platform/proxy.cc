#include "platform/proxy.h"

#include <cctype>
#include <string>
#include <utility>

#include "platform/decimal.h"

namespace qx::platform {
namespace {

bool StartsWithHttpScheme(std::string_view text) {
  static constexpr std::string_view kScheme = "http://";
  if (text.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != kScheme[i]) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParsePortNumber(std::string_view text, uint16_t* port) {
  uint16_t value = 0;
  if (!ParseDecimal(text, &value) || value == 0) return false;
  *port = value;
  return true;
}

bool IsNameCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

bool IsHostName(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    if (!IsNameCharacter(c)) return false;
  }
  return true;
}

// The inside of "[...]": hex digits, ':' and '.' (an embedded IPv4 tail), with at least one ':'.
bool IsIPv6Text(std::string_view address) {
  if (address.find(':') == std::string_view::npos) return false;
  for (char c : address) {
    if (HexValue(c) < 0 && c != ':' && c != '.') return false;
  }
  return true;
}

// Splits "HOST:PORT" or "[IPV6]:PORT".
bool ParseHostPort(std::string_view authority, std::string* host, uint16_t* port) {
  const size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || !ParsePortNumber(authority.substr(colon + 1), port)) return false;
  std::string_view name = authority.substr(0, colon);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
    if (!IsIPv6Text(name)) return false;
  } else if (!IsHostName(name)) {
    return false;
  }
  host->assign(name);
  return true;
}

bool HasControlCharacter(const std::string& text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A user information part as URLs write it: no blank, no delimiter that would end the authority.
bool IsEncodedUserInfo(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) return false;
    if (c == '/' || c == '?' || c == '#' || c == '[' || c == ']') return false;
  }
  return true;
}

bool ParseUserInfo(std::string_view info, std::string* user, std::string* password) {
  if (!IsEncodedUserInfo(info)) return false;
  const size_t colon = info.find(':');
  const std::string_view encoded_user = info.substr(0, colon);
  const std::string_view encoded_password =
      colon == std::string_view::npos ? std::string_view() : info.substr(colon + 1);
  if (!PercentDecode(encoded_user, user) || !PercentDecode(encoded_password, password)) return false;
  return !user->empty() && !HasControlCharacter(*user) && !HasControlCharacter(*password);
}

}  // namespace

std::string ProxyServer::HostPort() const {
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string ProxyServer::Url() const { return "http://" + HostPort(); }

bool PercentDecode(std::string_view text, std::string* decoded) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  *decoded = std::move(out);
  return true;
}

bool ParseProxyUrl(std::string_view text, ProxyServer* proxy) {
  if (!StartsWithHttpScheme(text)) return false;
  std::string_view authority = text.substr(7);
  if (!authority.empty() && authority.back() == '/') authority.remove_suffix(1);
  ProxyServer parsed;
  // The credentials end at the last '@': a password's own '@' should be encoded, but a plain
  // one still cannot be part of the host.
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (!ParseUserInfo(authority.substr(0, at), &parsed.user, &parsed.password)) return false;
    authority = authority.substr(at + 1);
  }
  if (!ParseHostPort(authority, &parsed.host, &parsed.port)) return false;
  *proxy = std::move(parsed);
  return true;
}

}  // namespace qx::platform
