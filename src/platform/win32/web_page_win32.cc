// Web pages through WinINet: the agent "Application", the proxy override or else the system's
// preconfigured proxy, and a fresh answer every time (nothing read from or written to the cache).
#include <windows.h>
#include <wininet.h>

#include <cctype>

#include "platform/clock.h"
#include "platform/http_client.h"
#include "platform/web_page.h"
#include "platform/win32/proxy_win32.h"

namespace qx::platform {
namespace {

// Bounds that keep a dead or stalled page from holding the caller for ever. WinINet bounds
// each receive; the whole transfer is bounded between reads, so a page ends at most one
// receive time-out after its transfer time.
constexpr DWORD kConnectTimeoutMillis = 15000;
constexpr DWORD kReceiveTimeoutMillis = 30000;
constexpr int64_t kTransferTimeoutNanos = int64_t{30} * 1000000000;

bool IsWebAddress(const std::string& url) {
  auto starts = [&](const char* scheme) {
    size_t i = 0;
    for (; scheme[i] != '\0'; ++i) {
      if (i >= url.size() || std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

class WinInetPage : public WebPage {
 public:
  WinInetPage(HINTERNET session, HINTERNET request)
      : session_(session), request_(request), deadline_(MonotonicNanos() + kTransferTimeoutNanos) {}
  ~WinInetPage() override {
    InternetCloseHandle(request_);
    InternetCloseHandle(session_);
  }

  size_t Read(char* buffer, size_t length) override {
    size_t total = 0;
    while (!done_ && total < length) {
      if (MonotonicNanos() >= deadline_) {
        done_ = true;
        break;
      }
      const size_t wanted = length - total;
      DWORD got = 0;
      const DWORD chunk = wanted > (1u << 20) ? (1u << 20) : static_cast<DWORD>(wanted);
      if (!InternetReadFile(request_, buffer + total, chunk, &got) || got == 0) {
        done_ = true;
        break;
      }
      total += got;
    }
    return total;
  }

 private:
  HINTERNET session_;
  HINTERNET request_;
  int64_t deadline_;
  bool done_ = false;
};

}  // namespace

std::unique_ptr<WebPage> OpenWebPage(const std::string& url) {
  if (!IsWebAddress(url)) return nullptr;
  HINTERNET session = nullptr;
  if (HttpProxy().empty()) {
    session = InternetOpenW(L"Application", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr,
                            INTERNET_FLAG_NO_CACHE_WRITE);
  } else {
    std::wstring proxy;
    if (!ParseProxyOverride(HttpProxy(), &proxy)) return nullptr;
    // The override serves every page: "<-loopback>" takes back WinINet's own exception for the
    // local machine.
    session = InternetOpenW(L"Application", INTERNET_OPEN_TYPE_PROXY, proxy.c_str(), L"<-loopback>",
                            INTERNET_FLAG_NO_CACHE_WRITE);
  }
  if (session == nullptr) return nullptr;
  DWORD connect_timeout = kConnectTimeoutMillis;
  DWORD receive_timeout = kReceiveTimeoutMillis;
  InternetSetOptionA(session, INTERNET_OPTION_CONNECT_TIMEOUT, &connect_timeout, sizeof connect_timeout);
  InternetSetOptionA(session, INTERNET_OPTION_SEND_TIMEOUT, &receive_timeout, sizeof receive_timeout);
  InternetSetOptionA(session, INTERNET_OPTION_RECEIVE_TIMEOUT, &receive_timeout, sizeof receive_timeout);
  const DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_PRAGMA_NOCACHE |
                      INTERNET_FLAG_NO_UI | INTERNET_FLAG_NO_COOKIES;
  HINTERNET request = InternetOpenUrlA(session, url.c_str(), nullptr, 0, flags, 0);
  if (request == nullptr) {
    InternetCloseHandle(session);
    return nullptr;
  }
  return std::make_unique<WinInetPage>(session, request);
}

}  // namespace qx::platform
