// HTTP client service: one request at a time per call, its body streamed to a receiver through a
// fixed buffer (or, for small answers, gathered in memory). The object storage client builds and
// signs its requests above this seam; the transfer itself happens below it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/cancel.h"

namespace qx::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpTransferLimits {
  int32_t connectTimeoutSeconds = 10;
  // A transfer that stays below `lowSpeedBytesPerSecond` for `lowSpeedSeconds` is abandoned.
  int32_t lowSpeedBytesPerSecond = 1024;
  int32_t lowSpeedSeconds = 15;
  int32_t dnsCacheSeconds = 60;
  // A response whose announced or received body reaches this size is refused.
  int64_t bodyLimitBytes = int64_t{1} << 30;
};

struct HttpRequest {
  std::string method = "GET";
  // Only http:// and https:// URLs; https verifies the peer's certificate and host name.
  std::string url;
  HttpHeaders headers;
};

enum class HttpFailure {
  kNone,
  kInvalidRequest,  // the URL or a header cannot be sent
  kNameLookup,      // the host name did not resolve
  kConnect,         // no connection (refused, unreachable, TLS handshake or certificate)
  kTimeout,         // the connection time-out or the low-speed limit struck
  kTooLarge,        // the body reached the body limit
  kCutShort,        // the body ended before its announced length
  kTransfer,        // any other failure while sending or receiving
  kCancelled,       // the cancel signal stopped the transfer
  kRefused,         // the receiver stopped the transfer (it knows why)
};

// The text of a failure kind for logs ("cut-short", "timeout", ...).
const char* HttpFailureName(HttpFailure failure);

struct HttpResponse {
  HttpFailure failure = HttpFailure::kNone;
  std::string failureText;  // for diagnostics, when failure != kNone
  int32_t status = 0;       // the HTTP status code, 0 when no response arrived
  HttpHeaders headers;      // names as received, in arrival order
  // The body as it arrived (PerformHttpRequest only): each buffer a run of consecutive bytes.
  std::vector<std::vector<uint8_t>> body;

  // The first header of that name (compared without regard to letter case), or "".
  std::string Header(const std::string& name) const;
};

// The first header of that name in `headers` (compared without regard to letter case), or "".
std::string FindHeader(const HttpHeaders& headers, const std::string& name);

// Takes a streamed response as it arrives.
class HttpResponseReceiver {
 public:
  virtual ~HttpResponseReceiver() = default;
  // The final response's status and headers, once, before any of its body. False stops the
  // transfer (HttpFailure::kRefused).
  virtual bool OnHead(int32_t status, const HttpHeaders& headers) = 0;
  // The next piece of the body, in order. False stops the transfer (HttpFailure::kRefused).
  virtual bool OnBody(const uint8_t* data, size_t size) = 0;
};

// Process-wide set-up and teardown of the HTTP library; call once each, before and after all
// requests.
bool InitializeHttpClient();
void TeardownHttpClient();

// The proxy for the storage and the address pages: "http://HOST:PORT", or empty for the
// system's own proxy configuration. Set once at start, before any request.
void SetHttpProxy(const std::string& proxy);
const std::string& HttpProxy();

// Performs one request without following redirects and hands the response to `receiver` as it
// arrives; the returned response carries the status, the headers and the failure, never a body.
// Memory per transfer is a fixed buffer whatever the chunking. `cancel`, when set, stops the
// transfer within a quarter of a second of being cancelled.
HttpResponse StreamHttpRequest(const HttpRequest& request, const HttpTransferLimits& limits,
                               HttpResponseReceiver& receiver, const CancelSignal* cancel = nullptr);

// StreamHttpRequest with the body gathered into the response, for small answers (the body limit
// bounds it).
HttpResponse PerformHttpRequest(const HttpRequest& request, const HttpTransferLimits& limits,
                                const CancelSignal* cancel = nullptr);

// Whether `text` may go into a request line or a header (no CR, LF or NUL).
bool SendableHttpText(const std::string& text);

}  // namespace qx::platform
