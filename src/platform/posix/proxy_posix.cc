// The system's proxy on Linux: the variables libcurl and other programs read.
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/proxy.h"

namespace qx::platform {
namespace {

std::string Variable(const char* lower, const char* upper) {
  const char* value = std::getenv(lower);
  if (value == nullptr || *value == '\0') value = std::getenv(upper);
  return value == nullptr ? std::string() : std::string(value);
}

std::string Lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether a no_proxy list (names or domain suffixes, comma- or blank-separated, "*" for all)
// covers `host`.
bool NoProxyCovers(const std::string& list, const std::string& host) {
  const std::string name = Lowercase(host);
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find_first_of(", ", start);
    if (end == std::string::npos) end = list.size();
    std::string entry = Lowercase(std::string_view(list).substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '.') entry.erase(0, 1);
    if (name == entry) return true;
    if (name.size() > entry.size() && name.compare(name.size() - entry.size(), entry.size(), entry) == 0 &&
        name[name.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

ProxyServer SystemProxyFor(const std::string& host, uint16_t) {
  ProxyServer proxy;
  if (NoProxyCovers(Variable("no_proxy", "NO_PROXY"), host)) return proxy;
  std::string text = Variable("https_proxy", "HTTPS_PROXY");
  if (text.empty()) text = Variable("all_proxy", "ALL_PROXY");
  // The variables often leave out the scheme.
  if (!text.empty() && text.find("://") == std::string::npos) text = "http://" + text;
  if (!ParseProxyUrl(text, &proxy)) return ProxyServer();
  return proxy;
}

}  // namespace qx::platform
