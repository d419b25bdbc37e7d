/*
 * Turns an endpoint setting into its parts and builds object URLs from them. ParseStorageEndpoint
 * strips the scheme and one trailing slash, splits off the port, lower-cases the host and then
 * classes it as an address or a name. ObjectUrl uses that class to decide where the bucket goes.
 * It runs neither the bucket check nor the key check itself, so callers apply those first.
 */
#include "storage/endpoint.h"

#include "platform/decimal.h"

namespace qx {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool StartsWithNoCase(const std::string& text, const std::string& lowerPrefix) {
  return text.size() >= lowerPrefix.size() && Lower(text.substr(0, lowerPrefix.size())) == lowerPrefix;
}

// Four numbers of at most three digits and at most 255, between dots.
bool IsIpv4Address(const std::string& host) {
  size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    // The last part runs to the end of the host, so a further dot falls inside it: "1.2.3.4.55"
    // leaves "4.55", which is too long. For "1.2.3." the last part is empty.
    const size_t end = part < 3 ? host.find('.', start) : host.size();
    if (end == std::string::npos || end - start > 3) return false;
    // No test for 255 follows: that limit rests on ParseDecimal refusing a number that does not
    // fit a uint8_t.
    uint8_t value = 0;
    if (!platform::ParseDecimal(std::string_view(host).substr(start, end - start), &value)) return false;
    start = end + 1;
  }
  return true;
}

// Expects a host already in lower case, since only a-f pass as hex letters. The shortest literal
// is "[::]", hence the size of 4, and at least one colon is required, so "[1.2]" fails.
bool IsIpv6Literal(const std::string& host) {
  // "[" hex digits, ':' and '.' "]": what a URL allows; the transport checks the rest.
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  bool colon = false;
  for (size_t i = 1; i + 1 < host.size(); ++i) {
    char c = host[i];
    if (c == ':')
      colon = true;
    else if (!(IsDigit(c) || (c >= 'a' && c <= 'f') || c == '.'))
      return false;
  }
  return colon;
}

bool IsHostName(const std::string& host) {
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-') return false;
  for (char c : host) {
    if (!(IsAlnum(c) || c == '-' || c == '.' || c == '_')) return false;
  }
  return true;
}

// The uint16_t gives the upper limit of 65535; zero is refused here.
bool IsPort(const std::string& text) {
  uint16_t value = 0;
  return platform::ParseDecimal(text, &value) && value >= 1;
}

// Splits "host[:port]" (the host possibly a bracketed IPv6 address); false when what follows the
// host is not a port separator.
bool SplitHostAndPort(const std::string& text, std::string* host, bool* hasPort, std::string* port) {
  *host = text;
  *hasPort = false;
  // The text must not be empty, which the caller checks before. Brackets are handled first because
  // an IPv6 address has colons of its own: "[::1]:9000" gives "[::1]" and "9000".
  if (text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) return false;
    *host = text.substr(0, close + 1);
    const std::string after = text.substr(close + 1);
    if (after.empty()) return true;
    if (after.front() != ':') return false;
    *hasPort = true;
    *port = after.substr(1);
  } else if (const size_t colon = text.find(':'); colon != std::string::npos) {
    *hasPort = true;
    *host = text.substr(0, colon);
    *port = text.substr(colon + 1);
  }
  return true;
}

}  // namespace

bool ParseStorageEndpoint(const std::string& text, StorageEndpoint* endpoint) {
  StorageEndpoint result;
  std::string rest = text;
  if (StartsWithNoCase(rest, "https://")) {
    result.https = true;
    rest = rest.substr(8);
  } else if (StartsWithNoCase(rest, "http://")) {
    rest = rest.substr(7);
  }
  // Only one slash goes. Whatever path remains, as in "host/a", stays in the host or port text and
  // fails the checks below.
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty()) return false;
  std::string host;
  bool has_port = false;
  if (!SplitHostAndPort(rest, &host, &has_port, &result.port)) return false;
  // The flag tells "host:" from "host": the first has an empty port and is refused, the second has
  // none and is accepted.
  if (has_port && !IsPort(result.port)) return false;
  // Must come before the IPv6 check, which knows lower-case hex digits only.
  host = Lower(host);
  if (IsIpv6Literal(host) || IsIpv4Address(host)) {
    result.hostIsAddress = true;
  } else if (!IsHostName(host)) {
    return false;
  }
  result.host = host;
  *endpoint = result;
  return true;
}

bool IsValidBucketName(const std::string& bucket) {
  // The bucket becomes a single label of the host name in ObjectUrl, and DNS allows a label 63
  // characters; for the same reason dots are refused below.
  if (bucket.size() < 3 || bucket.size() > 63 || bucket.front() == '-' || bucket.back() == '-') return false;
  for (char c : bucket) {
    if (!(IsDigit(c) || (c >= 'a' && c <= 'z') || c == '-')) return false;
  }
  return true;
}

bool IsValidObjectKey(const std::string& key) {
  if (key.empty() || key.size() > 1023 || key.front() == '/' || key.front() == '\\') return false;
  for (char c : key) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and count
    // as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// Works byte by byte, so a two-byte UTF-8 character gives two escapes. A '%' is escaped too: the
// key "a%20b" becomes "a%2520b".
std::string EncodeObjectKey(const std::string& key) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (char c : key) {
    if (IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      encoded.push_back(c);
    } else {
      const unsigned char byte = static_cast<unsigned char>(c);
      encoded.push_back('%');
      encoded.push_back(kHex[byte >> 4]);
      encoded.push_back(kHex[byte & 15]);
    }
  }
  return encoded;
}

std::string ObjectUrl(const StorageEndpoint& endpoint, const std::string& bucket, const std::string& key) {
  std::string url = endpoint.https ? "https://" : "http://";
  if (endpoint.hostIsAddress) {
    url += endpoint.Authority() + "/" + bucket;
  } else {
    url += bucket + "." + endpoint.Authority();
  }
  return url + "/" + EncodeObjectKey(key);
}

}  // namespace qx
