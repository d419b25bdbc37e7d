// The HTTP client over WinHTTP: one session for the process, a connection and request each time.
//
// The transfer limits map onto WinHTTP as follows. The connection time-out is WinHTTP's own. The
// low-speed limit is kept in two parts: a receive that waits longer than `lowSpeedSeconds` for
// any byte fails (WinHTTP's receive time-out), and between receives the average rate over each
// period of `lowSpeedSeconds` must reach `lowSpeedBytesPerSecond`. Name lookups go through the
// system's resolver, whose cache the system keeps: `dnsCacheSeconds` has no equivalent here.
#include <windows.h>
#include <winhttp.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

#include "platform/clock.h"
#include "platform/http_client.h"
#include "platform/win32/wide_text.h"

namespace qx::platform {
namespace {

HINTERNET g_session = nullptr;

HttpResponse Failed(HttpFailure failure, std::string text) {
  HttpResponse response;
  response.failure = failure;
  response.failureText = std::move(text);
  return response;
}

bool SendableText(const std::string& text) {
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

HttpFailure FailureOf(DWORD error) {
  switch (error) {
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
    case ERROR_WINHTTP_INVALID_HEADER:
      return HttpFailure::kInvalidRequest;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return HttpFailure::kNameLookup;
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return HttpFailure::kConnect;
    case ERROR_WINHTTP_TIMEOUT:
      return HttpFailure::kTimeout;
    default:
      return HttpFailure::kTransfer;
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

// The announced body length, or -1 when none is announced or it is not a number.
int64_t AnnouncedLength(const HttpResponse& response) {
  const std::string text = response.Header("Content-Length");
  if (text.empty()) return -1;
  int64_t value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
    if (value > (INT64_MAX - 9) / 10) return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Closes the three handles of one request, whatever was opened.
struct RequestHandles {
  HINTERNET connection = nullptr;
  HINTERNET request = nullptr;
  ~RequestHandles() {
    if (request) WinHttpCloseHandle(request);
    if (connection) WinHttpCloseHandle(connection);
  }
};

// Reads the body into `response`; sets the failure when the limits strike or the transfer fails.
void ReceiveBody(HINTERNET request, const HttpTransferLimits& limits, bool expect_body,
                 HttpResponse* response) {
  const int64_t announced = expect_body ? AnnouncedLength(*response) : -1;
  if (limits.bodyLimitBytes > 0 && announced >= limits.bodyLimitBytes) {
    response->failure = HttpFailure::kTooLarge;
    response->failureText = "announced body reaches the size limit";
    return;
  }
  const int64_t period = int64_t{limits.lowSpeedSeconds} * 1000000000;
  const int64_t period_minimum = int64_t{limits.lowSpeedBytesPerSecond} * limits.lowSpeedSeconds;
  int64_t period_start = MonotonicNanos();
  int64_t period_bytes = 0;
  int64_t received = 0;
  std::vector<uint8_t> buffer(65536);
  while (expect_body) {
    DWORD got = 0;
    if (!WinHttpReadData(request, buffer.data(), static_cast<DWORD>(buffer.size()), &got)) {
      const DWORD error = GetLastError();
      const bool short_body = announced >= 0 && received < announced && error != ERROR_WINHTTP_TIMEOUT;
      response->failure = short_body ? HttpFailure::kCutShort : FailureOf(error);
      response->failureText = ErrorText(error);
      return;
    }
    if (got == 0) break;
    if (limits.bodyLimitBytes > 0 && received + got >= limits.bodyLimitBytes) {
      response->failure = HttpFailure::kTooLarge;
      response->failureText = "body reaches the size limit";
      return;
    }
    response->body.emplace_back(buffer.begin(), buffer.begin() + got);
    received += got;
    period_bytes += got;
    const int64_t now = MonotonicNanos();
    if (period > 0 && now - period_start >= period) {
      if (period_bytes < period_minimum) {
        response->failure = HttpFailure::kTimeout;
        response->failureText = "transfer below the low-speed limit";
        return;
      }
      period_start = now;
      period_bytes = 0;
    }
  }
  if (announced >= 0 && received != announced) {
    response->failure = HttpFailure::kCutShort;
    response->failureText = "body shorter than its announced length";
  }
}

}  // namespace

bool InitializeHttpClient() {
  if (g_session != nullptr) return true;
  g_session = WinHttpOpen(L"Application", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, 0);
  return g_session != nullptr;
}

void TeardownHttpClient() {
  if (g_session != nullptr) WinHttpCloseHandle(g_session);
  g_session = nullptr;
}

HttpResponse PerformHttpRequest(const HttpRequest& request, const HttpTransferLimits& limits) {
  if (!SendableText(request.url) || !SendableText(request.method) || request.method.empty()) {
    return Failed(HttpFailure::kInvalidRequest, "request line cannot be sent");
  }
  std::wstring headers;
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || name.find(':') != std::string::npos || !SendableText(name) || !SendableText(value)) {
      return Failed(HttpFailure::kInvalidRequest, "header cannot be sent");
    }
    headers += Utf8ToWide(name) + L": " + Utf8ToWide(value) + L"\r\n";
  }
  if (g_session == nullptr) return Failed(HttpFailure::kTransfer, "HTTP client not initialised");

  std::wstring url = Utf8ToWide(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (url.empty() || !WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
    return Failed(HttpFailure::kInvalidRequest, "URL cannot be parsed");
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return Failed(HttpFailure::kInvalidRequest, "only http and https are supported");
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  RequestHandles handles;
  handles.connection = WinHttpConnect(g_session, host.c_str(), parts.nPort, 0);
  if (handles.connection == nullptr) return Failed(FailureOf(GetLastError()), ErrorText(GetLastError()));
  const DWORD secure = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  handles.request = WinHttpOpenRequest(
      handles.connection, Utf8ToWide(request.method).c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
      WINHTTP_DEFAULT_ACCEPT_TYPES, secure | WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY);
  if (handles.request == nullptr) {
    const DWORD error = GetLastError();
    return Failed(FailureOf(error), ErrorText(error));
  }
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(handles.request, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  const int stall_millis = limits.lowSpeedSeconds > 0 ? limits.lowSpeedSeconds * 1000 : 0;
  WinHttpSetTimeouts(handles.request, 0, limits.connectTimeoutSeconds * 1000, stall_millis, stall_millis);

  if (!WinHttpSendRequest(handles.request, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                          headers.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !WinHttpReceiveResponse(handles.request, nullptr)) {
    const DWORD error = GetLastError();
    return Failed(FailureOf(error), ErrorText(error));
  }

  HttpResponse response;
  DWORD status = 0;
  DWORD size = sizeof status;
  if (WinHttpQueryHeaders(handles.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    response.status = static_cast<int32_t>(status);
  }
  std::string raw;
  if (QueryRawHeaders(handles.request, &raw)) response.headers = ParseHeaders(raw);
  const bool expect_body = request.method != "HEAD" && response.status != 204 && response.status != 304;
  ReceiveBody(handles.request, limits, expect_body, &response);
  return response;
}

}  // namespace qx::platform
