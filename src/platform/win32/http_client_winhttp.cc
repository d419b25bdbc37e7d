// The HTTP client over WinHTTP: one session for the process (and one per proxy override), a
// connection and a request each time, the body handed on through one fixed buffer.
//
// The sessions are asynchronous: each call on a request starts an operation whose completion
// the status callback reports, and the transfer waits for that report on a condition that a
// cancel also wakes. A cancel closes the request handle from the cancelling thread and the
// transfer returns kCancelled at once, without waiting for WinHTTP to wind the operation down;
// what the operation still uses (the buffer, the completion) is shared with the callback, which
// lets go of it when WinHTTP reports the handle closing, the last report of a handle.
//
// The transfer limits map onto WinHTTP as follows. The connection time-out is WinHTTP's own. The
// low-speed limit is kept in two parts: a receive that waits longer than `lowSpeedSeconds` for
// any byte fails (WinHTTP's receive time-out), and between receives the average rate over each
// period of `lowSpeedSeconds` must reach `lowSpeedBytesPerSecond`. Name lookups go through the
// system's resolver, whose cache the system keeps: `dnsCacheSeconds` has no equivalent here.
//
// The proxy: a configured one (the request's limits) goes through a session opened with that
// proxy, and is named on the request as well; otherwise the user's settings choose, through
// proxy_win32. A proxy's 407 is answered through WinHTTP's scheme negotiation: the strongest
// scheme offered, with the configured credentials, or (the system's proxy, no credentials) the
// user's own logon for NTLM and Negotiate, which the auto-logon policy allows for proxies.
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/http_client.h"
#include "platform/win32/proxy_win32.h"
#include "platform/win32/wide_text.h"

namespace qx::platform {
namespace {

// The body passes through a buffer of this size, whatever the size of the body.
constexpr DWORD kBufferSize = 64 * 1024;
// How much longer than WinHTTP's own time-outs the transfer waits for an operation's report.
constexpr int kReportMarginMillis = 5000;

// The sessions of the process: the one that follows the user's settings, and one for each
// proxy override used (the override is set once, so in practice at most one).
struct Sessions {
  std::mutex lock;
  HINTERNET system = nullptr;
  std::map<std::wstring, HINTERNET> overrides;
};

Sessions& TheSessions() {
  static Sessions sessions;
  return sessions;
}

HINTERNET OpenSession(DWORD access, const wchar_t* proxy) {
  return WinHttpOpen(L"Application", access, proxy, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
}

// The session that follows the user's settings, or with `override_route` the one opened for that
// proxy at its first use; null when the client is not initialised or the session cannot open.
HINTERNET SessionFor(const ProxyRoute* override_route) {
  Sessions& sessions = TheSessions();
  std::lock_guard<std::mutex> hold(sessions.lock);
  if (sessions.system == nullptr || override_route == nullptr) return sessions.system;
  HINTERNET& session = sessions.overrides[override_route->proxy];
  if (session == nullptr)
    session = OpenSession(WINHTTP_ACCESS_TYPE_NAMED_PROXY, override_route->proxy.c_str());
  return session;
}

Status::Code FailureOf(DWORD error) {
  switch (error) {
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
    case ERROR_WINHTTP_INVALID_HEADER:
      return Status::Code::kInvalidArgument;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return Status::Code::kNameLookup;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return Status::Code::kConnect;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return Status::Code::kTlsVerification;
    case ERROR_WINHTTP_TIMEOUT:
      return Status::Code::kTimeout;
    default:
      return Status::Code::kTransfer;
  }
}

std::string TrimText(const std::string& text) {
  size_t start = 0;
  size_t end = text.size();
  while (start < end && (text[start] == ' ' || text[start] == '\t')) ++start;
  while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r')) --end;
  return text.substr(start, end - start);
}

// The response headers in arrival order, from WinHTTP's raw header text (status line first).
HttpHeaders ParseHeaders(const std::string& raw) {
  HttpHeaders headers;
  size_t start = 0;
  bool status_line = true;
  while (start < raw.size()) {
    size_t end = raw.find('\n', start);
    if (end == std::string::npos) end = raw.size();
    const std::string line = raw.substr(start, end - start);
    start = end + 1;
    if (status_line) {
      status_line = false;
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    headers.emplace_back(TrimText(line.substr(0, colon)), TrimText(line.substr(colon + 1)));
  }
  return headers;
}

bool QueryRawHeaders(HINTERNET request, std::string* raw) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return false;
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, text.data(),
                           &size, WINHTTP_NO_HEADER_INDEX)) {
    return false;
  }
  text.resize(size / sizeof(wchar_t));
  *raw = WideToUtf8(text);
  return true;
}

// The report of the operation under way on a request, and the buffer its reads fill.
struct Completion {
  std::mutex lock;
  std::condition_variable reported;
  bool done = false;
  bool cancelled = false;
  DWORD error = ERROR_SUCCESS;
  DWORD bytes = 0;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kBufferSize);

  void Report(DWORD operation_error, DWORD operation_bytes) {
    {
      std::lock_guard<std::mutex> hold(lock);
      done = true;
      error = operation_error;
      bytes = operation_bytes;
    }
    reported.notify_all();
  }
  void Cancel() {
    {
      std::lock_guard<std::mutex> hold(lock);
      cancelled = true;
    }
    reported.notify_all();
  }
};

// The request's context value: the callback's own reference to the completion, dropped when the
// handle closes.
using CompletionRef = std::shared_ptr<Completion>;

void CALLBACK OnRequestStatus(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD info_size) {
  auto* ref = reinterpret_cast<CompletionRef*>(context);
  if (ref == nullptr) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      (*ref)->Report(ERROR_SUCCESS, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      (*ref)->Report(ERROR_SUCCESS, info != nullptr ? *static_cast<const DWORD*>(info) : 0);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      (*ref)->Report(ERROR_SUCCESS, info_size);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      const auto* result = static_cast<const WINHTTP_ASYNC_RESULT*>(info);
      (*ref)->Report(result != nullptr ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR, 0);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      delete ref;
      break;
    default:
      break;
  }
}

// One request: its handle, closed once (by the transfer when done, or earlier by a cancel), and
// the completion its operations report to.
class AsyncRequest {
 public:
  AsyncRequest(HINTERNET handle, CompletionRef completion)
      : handle_(handle), completion_(std::move(completion)) {}
  ~AsyncRequest() { Close(); }
  AsyncRequest(const AsyncRequest&) = delete;
  AsyncRequest& operator=(const AsyncRequest&) = delete;

  // Hands the callback its reference; false (the handle closed) when WinHTTP refuses it.
  bool InstallCallback() {
    auto* ref = new CompletionRef(completion_);
    const DWORD_PTR context = reinterpret_cast<DWORD_PTR>(ref);
    const DWORD notifications = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES;
    DWORD_PTR value = context;
    if (WinHttpSetOption(handle_, WINHTTP_OPTION_CONTEXT_VALUE, &value, sizeof value) &&
        WinHttpSetStatusCallback(handle_, OnRequestStatus, notifications, 0) !=
            WINHTTP_INVALID_STATUS_CALLBACK) {
      context_ = context;
      return true;
    }
    // Without the callback nobody reports the closing: the reference goes here.
    const DWORD error = GetLastError();
    DWORD_PTR none = 0;
    WinHttpSetOption(handle_, WINHTTP_OPTION_CONTEXT_VALUE, &none, sizeof none);
    delete ref;
    Close();
    SetLastError(error);
    return false;
  }

  // Runs `setup` on the handle while it is open; false when it is closed.
  template <typename Setup>
  bool WithHandle(Setup setup) {
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_) return false;
    setup(handle_);
    return true;
  }

  // Starts an operation with `start` (which returns its BOOL) and waits for its report, at most
  // `bound_millis` (0: as long as WinHTTP's own time-outs allow). ERROR_SUCCESS, or the error.
  template <typename Start>
  DWORD Run(Start start, uint32_t bound_millis, DWORD* bytes) {
    {
      std::lock_guard<std::mutex> hold(completion_->lock);
      completion_->done = false;
      completion_->error = ERROR_SUCCESS;
      completion_->bytes = 0;
    }
    {
      // Starting never blocks on the network, so holding the lock keeps a cancel from closing
      // the handle between the check and the start.
      std::lock_guard<std::mutex> hold(lock_);
      if (closed_) return ERROR_WINHTTP_OPERATION_CANCELLED;
      if (!start(handle_)) return GetLastError();
    }
    std::unique_lock<std::mutex> hold(completion_->lock);
    auto settled = [this] { return completion_->done || completion_->cancelled; };
    if (bound_millis > 0) {
      if (!completion_->reported.wait_for(hold, std::chrono::milliseconds(bound_millis), settled)) {
        return ERROR_WINHTTP_TIMEOUT;
      }
    } else {
      completion_->reported.wait(hold, settled);
    }
    if (completion_->cancelled) return ERROR_WINHTTP_OPERATION_CANCELLED;
    if (bytes != nullptr) *bytes = completion_->bytes;
    return completion_->error;
  }

  // The context value the callback knows the request by (WinHttpSendRequest sets it again).
  DWORD_PTR context() const { return context_; }

  // The bytes of the last read (valid after Run of a read).
  const uint8_t* data() const { return completion_->buffer.data(); }
  uint8_t* buffer() { return completion_->buffer.data(); }

  // Closes the handle once; from a cancel hook it also wakes the transfer's wait.
  void Close() {
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_) return;
    closed_ = true;
    WinHttpCloseHandle(handle_);
  }
  void Cancel() {
    Close();
    completion_->Cancel();
  }

 private:
  const HINTERNET handle_;
  const CompletionRef completion_;
  DWORD_PTR context_ = 0;
  std::mutex lock_;
  bool closed_ = false;
};

struct ConnectionHandle {
  HINTERNET handle = nullptr;
  ~ConnectionHandle() {
    if (handle != nullptr) WinHttpCloseHandle(handle);
  }
};

bool Cancelled(const CancelSignal* cancel) { return cancel != nullptr && cancel->IsCancelled(); }

// The failure of a WinHTTP call that just failed with `error`.
HttpResponse CallFailed(HttpResponse response, DWORD error, const CancelSignal* cancel) {
  response.outcome =
      Cancelled(cancel) ? Status::Cancelled() : Status::Failure(FailureOf(error), ErrorText(error));
  return response;
}

// Names the route's proxy (or none) on the request; the session's own setting stays otherwise.
bool ApplyRoute(HINTERNET request, const ProxyRoute& route) {
  // The user's own logon may answer a proxy that asks for NTLM or Negotiate.
  DWORD policy = WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW;
  WinHttpSetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &policy, sizeof policy);
  if (route.kind == ProxyRoute::Kind::kDefault) return true;
  WINHTTP_PROXY_INFO info{};
  if (route.kind == ProxyRoute::Kind::kDirect) {
    info.dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
  } else {
    info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info.lpszProxy = const_cast<wchar_t*>(route.proxy.c_str());
    info.lpszProxyBypass = route.bypass.empty() ? nullptr : const_cast<wchar_t*>(route.bypass.c_str());
  }
  return WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info) != FALSE;
}

// The most times a request goes out: the first, and an answer to each leg of the proxy's
// challenge (WinHTTP runs NTLM's and Negotiate's own legs inside one send).
constexpr int kMostProxyAnswers = 2;

// The scheme to answer a proxy with, the strongest first; 0 when none of those offered can be
// answered (without credentials only NTLM and Negotiate can, with the user's logon).
DWORD ChosenProxyScheme(DWORD supported, bool has_credentials) {
  const DWORD order[] = {WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NTLM, WINHTTP_AUTH_SCHEME_DIGEST,
                         WINHTTP_AUTH_SCHEME_BASIC};
  for (DWORD scheme : order) {
    const bool logon_scheme = scheme == WINHTTP_AUTH_SCHEME_NEGOTIATE || scheme == WINHTTP_AUTH_SCHEME_NTLM;
    if ((supported & scheme) != 0 && (has_credentials || logon_scheme)) return scheme;
  }
  return 0;
}

// Sets the credentials answering the proxy's 407 on `request`; false when it cannot be answered.
bool AnswerProxyChallenge(HINTERNET request, const ProxyServer& proxy) {
  DWORD supported = 0;
  DWORD first = 0;
  DWORD target = 0;
  if (!WinHttpQueryAuthSchemes(request, &supported, &first, &target) || target != WINHTTP_AUTH_TARGET_PROXY) {
    return false;
  }
  const DWORD scheme = ChosenProxyScheme(supported, proxy.hasCredentials());
  if (scheme == 0) return false;
  const std::wstring user = Utf8ToWide(proxy.user);
  const std::wstring password = Utf8ToWide(proxy.password);
  return WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, scheme,
                               proxy.hasCredentials() ? user.c_str() : nullptr,
                               proxy.hasCredentials() ? password.c_str() : nullptr, nullptr) != FALSE;
}

// Streams the body to the receiver, the head first (once); sets the failure when the limits
// strike, the receiver refuses, the transfer is cancelled or it fails.
void ReceiveBody(AsyncRequest& request, const HttpTransferLimits& limits, uint32_t bound_millis,
                 bool expect_body, HttpResponseReceiver& receiver, const CancelSignal* cancel,
                 HttpResponse* response) {
  const int64_t announced = expect_body ? ParseContentLength(response->Header("Content-Length")) : -1;
  if (ReachesBodyLimit(limits, announced)) {
    response->outcome = Status::Failure(Status::Code::kTooLarge, "announced body reaches the size limit");
    return;
  }
  bool head_delivered = false;
  auto deliver_head = [&] {
    head_delivered = true;
    if (receiver.OnHead(response->status, response->headers)) return true;
    response->outcome = Status::Failure(Status::Code::kRefused, "the receiver refused the head");
    return false;
  };
  const int64_t period = int64_t{limits.lowSpeedSeconds} * 1000000000;
  const int64_t period_minimum = int64_t{limits.lowSpeedBytesPerSecond} * limits.lowSpeedSeconds;
  int64_t period_start = MonotonicNanos();
  int64_t period_bytes = 0;
  int64_t received = 0;
  while (expect_body) {
    // Asks first what has come, then reads no more than that: a read never waits for more than
    // is there (some WinHTTPs would otherwise wait to fill the buffer), and a piece is handed on
    // as soon as it arrives.
    DWORD available = 0;
    DWORD got = 0;
    uint8_t* buffer = request.buffer();
    DWORD error = request.Run([](HINTERNET handle) { return WinHttpQueryDataAvailable(handle, nullptr); },
                              bound_millis, &available);
    if (error == ERROR_SUCCESS && available > 0) {
      const DWORD wanted = available < kBufferSize ? available : kBufferSize;
      error = request.Run(
          [buffer, wanted](HINTERNET handle) { return WinHttpReadData(handle, buffer, wanted, nullptr); },
          bound_millis, &got);
    }
    if (error != ERROR_SUCCESS) {
      const bool short_body = announced >= 0 && received < announced && error != ERROR_WINHTTP_TIMEOUT;
      *response = CallFailed(std::move(*response), error, cancel);
      if (short_body && !response->outcome.IsCancelled()) {
        response->outcome = Status::CutShort(response->outcome.message());
      }
      return;
    }
    if (got == 0) break;
    if (!head_delivered && !deliver_head()) return;
    if (ReachesBodyLimit(limits, received + got)) {
      response->outcome = Status::Failure(Status::Code::kTooLarge, "body reaches the size limit");
      return;
    }
    if (!receiver.OnBody(request.data(), got)) {
      response->outcome = Status::Failure(Status::Code::kRefused, "the receiver refused the body");
      return;
    }
    received += got;
    period_bytes += got;
    const int64_t now = MonotonicNanos();
    if (period > 0 && now - period_start >= period) {
      if (period_bytes < period_minimum) {
        response->outcome = Status::Failure(Status::Code::kTimeout, "transfer below the low-speed limit");
        return;
      }
      period_start = now;
      period_bytes = 0;
    }
  }
  if (DiffersFromAnnounced(announced, received)) {
    response->outcome = BodyCutShort();
    return;
  }
  if (Cancelled(cancel)) {
    response->outcome = Status::Cancelled();
    return;
  }
  // A complete answer without a body still shows its head to the receiver.
  if (!head_delivered) deliver_head();
}

}  // namespace

bool InitializeHttpClient() {
  Sessions& sessions = TheSessions();
  std::lock_guard<std::mutex> hold(sessions.lock);
  if (sessions.system == nullptr) sessions.system = OpenSession(WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr);
  return sessions.system != nullptr;
}

void TeardownHttpClient() {
  Sessions& sessions = TheSessions();
  std::lock_guard<std::mutex> hold(sessions.lock);
  for (auto& [proxy, session] : sessions.overrides) {
    if (session != nullptr) WinHttpCloseHandle(session);
  }
  sessions.overrides.clear();
  if (sessions.system != nullptr) WinHttpCloseHandle(sessions.system);
  sessions.system = nullptr;
}

HttpResponse StreamHttpRequest(const HttpRequest& request, const HttpTransferLimits& limits,
                               HttpResponseReceiver& receiver, const CancelSignal* cancel) {
  if (Status sendable = CheckSendable(request); !sendable.ok()) return FailedResponse(std::move(sendable));
  std::wstring headers;
  for (const auto& [name, value] : request.headers) {
    headers += Utf8ToWide(name) + L": " + Utf8ToWide(value) + L"\r\n";
  }

  std::wstring url = Utf8ToWide(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (url.empty() || !WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
    return FailedResponse(Status::Code::kInvalidArgument, "URL cannot be parsed");
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return FailedResponse(Status::Code::kInvalidArgument, "only http and https are supported");
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  // A configured proxy serves every request; without one the user's settings choose.
  ProxyRoute route;
  const bool overridden = limits.proxy.configured();
  if (overridden) {
    route.proxy = Utf8ToWide(limits.proxy.HostPort());
    route.kind = ProxyRoute::Kind::kNamed;
  } else if (FindProxyRoute(url, host, cancel, &route) == ProxyLookup::kCancelled) {
    return FailedResponse(Status::Code::kCancelled, "cancelled");
  }
  HINTERNET session = SessionFor(overridden ? &route : nullptr);
  if (session == nullptr) return FailedResponse(Status::Code::kTransfer, "HTTP client not initialised");

  ConnectionHandle connection;
  connection.handle = WinHttpConnect(session, host.c_str(), parts.nPort, 0);
  if (connection.handle == nullptr) {
    const DWORD error = GetLastError();
    return FailedResponse(FailureOf(error), ErrorText(error));
  }
  const DWORD secure = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  HINTERNET opened = WinHttpOpenRequest(
      connection.handle, Utf8ToWide(request.method).c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
      WINHTTP_DEFAULT_ACCEPT_TYPES, secure | WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY);
  if (opened == nullptr) {
    const DWORD error = GetLastError();
    return FailedResponse(FailureOf(error), ErrorText(error));
  }
  AsyncRequest handle(opened, std::make_shared<Completion>());
  if (!handle.InstallCallback()) {
    const DWORD error = GetLastError();
    return FailedResponse(Status::Code::kTransfer, ErrorText(error));
  }
  // Declared after the request, so removed (and done running) before the request goes.
  CancelHook closer(cancel, [&handle] { handle.Cancel(); });

  HttpResponse response;
  const int connect_millis = limits.connectTimeoutSeconds * 1000;
  const int stall_millis = limits.lowSpeedSeconds > 0 ? limits.lowSpeedSeconds * 1000 : 0;
  // WinHTTP's time-outs end every operation; this bound only guards against a report that never
  // comes. Without a stall limit the caller accepts an unbounded wait, as WinHTTP does.
  const uint32_t bound_millis =
      stall_millis > 0 ? static_cast<uint32_t>(2 * connect_millis + 2 * stall_millis + kReportMarginMillis)
                       : 0;
  // A request that cannot take its proxy does not go out around it.
  DWORD route_error = ERROR_SUCCESS;
  const bool open = handle.WithHandle([&](HINTERNET opened_request) {
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(opened_request, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    WinHttpSetTimeouts(opened_request, connect_millis, connect_millis, stall_millis, stall_millis);
    if (!ApplyRoute(opened_request, route)) route_error = GetLastError();
  });
  if (!open) return CallFailed(std::move(response), ERROR_WINHTTP_OPERATION_CANCELLED, cancel);
  if (route_error != ERROR_SUCCESS) return CallFailed(std::move(response), route_error, cancel);

  const DWORD_PTR context = handle.context();
  auto send_and_receive = [&]() {
    DWORD error = handle.Run(
        [&](HINTERNET opened_request) {
          return WinHttpSendRequest(
              opened_request, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
              headers.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, context);
        },
        bound_millis, nullptr);
    if (error == ERROR_SUCCESS) {
      error =
          handle.Run([](HINTERNET opened_request) { return WinHttpReceiveResponse(opened_request, nullptr); },
                     bound_millis, nullptr);
    }
    if (error != ERROR_SUCCESS) return error;
    handle.WithHandle([&](HINTERNET opened_request) {
      DWORD status = 0;
      DWORD size = sizeof status;
      response.status = 0;
      if (WinHttpQueryHeaders(opened_request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                              WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        response.status = static_cast<int32_t>(status);
      }
      std::string raw;
      response.headers.clear();
      if (QueryRawHeaders(opened_request, &raw)) response.headers = ParseHeaders(raw);
    });
    return error;
  };
  DWORD error = send_and_receive();
  for (int answers = 0; error == ERROR_SUCCESS && response.status == 407 && answers < kMostProxyAnswers;
       ++answers) {
    bool answered = false;
    handle.WithHandle(
        [&](HINTERNET opened_request) { answered = AnswerProxyChallenge(opened_request, limits.proxy); });
    if (!answered) break;
    error = send_and_receive();
  }
  if (error != ERROR_SUCCESS) return CallFailed(std::move(response), error, cancel);
  if (response.status == 407) {
    response.outcome =
        ProxyRefusal(overridden ? limits.proxy.HostPort() : std::string(),
                     FindHeaders(response.headers, "Proxy-Authenticate"), limits.proxy.hasCredentials());
    response.status = 0;
    return response;
  }
  const bool expect_body = request.method != "HEAD" && response.status != 204 && response.status != 304;
  ReceiveBody(handle, limits, bound_millis, expect_body, receiver, cancel, &response);
  return response;
}

}  // namespace qx::platform
