// Web pages through WinINet: the agent "Application", the configured proxy or else the system's
// preconfigured proxy, and a fresh answer every time (nothing read from or written to the cache).
//
// Reads go straight into the caller's buffer: the page keeps no body bytes of its own. A cancel
// closes the page's handles from the cancelling thread, which is how WinINet ends a blocked
// synchronous call on them (wine's WinINet lets such a call run on until the connection moves or
// its time-out strikes); either way the page's calls fail from then on.
#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "platform/clock.h"
#include "platform/http_client.h"
#include "platform/web_page.h"
#include "platform/win32/wide_text.h"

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

// The announced body length of `request`, or -1 when none is announced or it is not a number.
int64_t AnnouncedLength(HINTERNET request) {
  char text[32] = {};
  DWORD size = sizeof text - 1;
  if (!HttpQueryInfoA(request, HTTP_QUERY_CONTENT_LENGTH, text, &size, nullptr)) return -1;
  return ParseContentLength(std::string(text, size < sizeof text ? size : sizeof text - 1));
}

DWORD StatusOf(HINTERNET request) {
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr))
    return 0;
  return status;
}

// The most times a page's request is sent again to answer its proxy.
constexpr int kMostProxyAnswers = 2;

// Sends `request` again with the configured credentials, which WinINet gives in the scheme the
// proxy asks for, after reading away the 407's body; true once the answer is not a 407.
bool AnswerProxyChallenge(HINTERNET request, const ProxyServer& proxy) {
  if (!proxy.hasCredentials()) return false;
  std::wstring user = Utf8ToWide(proxy.user);
  std::wstring password = Utf8ToWide(proxy.password);
  for (int answers = 0; answers < kMostProxyAnswers; ++answers) {
    char sink[4096];
    DWORD got = 0;
    int reads = 0;  // a challenge's body is small; a long one is not read to its end
    while (reads++ < 64 && InternetReadFile(request, sink, sizeof sink, &got) && got > 0) {
    }
    InternetSetOptionW(request, INTERNET_OPTION_PROXY_USERNAME, user.data(), static_cast<DWORD>(user.size()));
    InternetSetOptionW(request, INTERNET_OPTION_PROXY_PASSWORD, password.data(),
                       static_cast<DWORD>(password.size()));
    if (!HttpSendRequestW(request, nullptr, 0, nullptr, 0)) return false;
    if (StatusOf(request) != 407) return true;
  }
  return false;
}

// The session for `proxy`: a configured one serves every page ("<-loopback>" takes back
// WinINet's own exception for the local machine) with its credentials; else the system's
// settings, where WinINet answers an NTLM or Negotiate proxy with the user's own logon.
HINTERNET OpenSession(const ProxyServer& proxy) {
  if (!proxy.configured()) {
    return InternetOpenW(L"Application", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr,
                         INTERNET_FLAG_NO_CACHE_WRITE);
  }
  const std::wstring host_port = Utf8ToWide(proxy.HostPort());
  HINTERNET session = InternetOpenW(L"Application", INTERNET_OPEN_TYPE_PROXY, host_port.c_str(),
                                    L"<-loopback>", INTERNET_FLAG_NO_CACHE_WRITE);
  if (session == nullptr || !proxy.hasCredentials()) return session;
  std::wstring user = Utf8ToWide(proxy.user);
  std::wstring password = Utf8ToWide(proxy.password);
  InternetSetOptionW(session, INTERNET_OPTION_PROXY_USERNAME, user.data(), static_cast<DWORD>(user.size()));
  InternetSetOptionW(session, INTERNET_OPTION_PROXY_PASSWORD, password.data(),
                     static_cast<DWORD>(password.size()));
  return session;
}

class WinInetPage : public WebPage {
 public:
  WinInetPage(HINTERNET session, const CancelSignal* cancel)
      : session_(session), deadline_(MonotonicNanos() + kTransferTimeoutNanos) {
    hook_ = std::make_unique<CancelHook>(cancel, [this] { Close(); });
  }
  ~WinInetPage() override {
    hook_.reset();  // no cancel may close the handles once the page goes
    Close();
  }

  // Sends the request and waits for the response head; false when it cannot be made or answered,
  // or when a cancel stopped it.
  bool Open(const std::string& url, const ProxyServer& proxy) {
    const DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_PRAGMA_NOCACHE |
                        INTERNET_FLAG_NO_UI | INTERNET_FLAG_NO_COOKIES;
    HINTERNET session = Session();
    if (session == nullptr) return false;
    HINTERNET request = InternetOpenUrlA(session, url.c_str(), nullptr, 0, flags, 0);
    if (request == nullptr) return false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (closed_) {
        // Cancelled while the request was under way: the session is gone, the request goes too.
        InternetCloseHandle(request);
        return false;
      }
      request_ = request;
    }
    // Outside the lock, so that a cancel closes the handles under a resend at once. A proxy's
    // 407 that cannot be answered is no page.
    if (StatusOf(request) == 407 && !AnswerProxyChallenge(request, proxy)) return false;
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_) return false;
    announced_ = AnnouncedLength(request_);
    return true;
  }

  size_t Read(char* buffer, size_t length) override {
    size_t total = 0;
    while (!done_ && total < length) {
      if (MonotonicNanos() >= deadline_) {
        Finish(true);
        break;
      }
      // A cancel may close the handle between this look and the read; the read then fails on
      // the closed handle, as it would had the cancel come during the read.
      HINTERNET request = Request();
      if (request == nullptr) {
        Finish(true);
        break;
      }
      DWORD got = 0;
      // At the body limit one more byte is asked into a byte of its own: any is too many.
      const size_t room = kWebPageBodyLimit - static_cast<size_t>(received_);
      char probe = 0;
      char* into = room == 0 ? &probe : buffer + total;
      const DWORD chunk = room == 0 ? 1 : static_cast<DWORD>(std::min(length - total, room));
      if (!InternetReadFile(request, into, chunk, &got)) {
        Finish(true);
        break;
      }
      if (got == 0) {
        // WinINet ends a body that stops short of its announced length like a whole one, and a
        // read that a cancel ended may look like an end too.
        Finish((announced_ >= 0 && received_ < announced_) || Request() == nullptr);
        break;
      }
      if (room == 0) {
        Finish(true);  // no address-echo page sends this much
        break;
      }
      total += got;
      received_ += got;
    }
    return total;
  }

  bool Failed() const override { return failed_; }

 private:
  HINTERNET Session() {
    std::lock_guard<std::mutex> hold(lock_);
    return closed_ ? nullptr : session_;
  }
  HINTERNET Request() {
    std::lock_guard<std::mutex> hold(lock_);
    return closed_ ? nullptr : request_;
  }

  // Closes the handles once: the request, then the session (closing the session also ends a
  // request still being opened on it).
  void Close() {
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_) return;
    closed_ = true;
    if (request_ != nullptr) InternetCloseHandle(request_);
    InternetCloseHandle(session_);
  }

  void Finish(bool failed) {
    done_ = true;
    failed_ = failed;
  }

  std::unique_ptr<CancelHook> hook_;
  std::mutex lock_;  // guards the handles against a cancel on another thread
  HINTERNET session_;
  HINTERNET request_ = nullptr;
  bool closed_ = false;
  int64_t deadline_;
  int64_t announced_ = -1;
  int64_t received_ = 0;
  bool done_ = false;
  bool failed_ = false;
};

}  // namespace

std::unique_ptr<WebPage> OpenWebPage(const std::string& url, const ProxyServer& proxy,
                                     const CancelSignal* cancel) {
  if (!IsWebAddress(url)) return nullptr;
  HINTERNET session = OpenSession(proxy);
  if (session == nullptr) return nullptr;
  DWORD connect_timeout = kConnectTimeoutMillis;
  DWORD receive_timeout = kReceiveTimeoutMillis;
  InternetSetOptionA(session, INTERNET_OPTION_CONNECT_TIMEOUT, &connect_timeout, sizeof connect_timeout);
  InternetSetOptionA(session, INTERNET_OPTION_SEND_TIMEOUT, &receive_timeout, sizeof receive_timeout);
  InternetSetOptionA(session, INTERNET_OPTION_RECEIVE_TIMEOUT, &receive_timeout, sizeof receive_timeout);
  auto page = std::make_unique<WinInetPage>(session, cancel);
  if (!page->Open(url, proxy)) return nullptr;
  return page;
}

}  // namespace qx::platform
