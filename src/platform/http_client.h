// HTTP client service: one request, the whole response in memory. The object storage client
// builds and signs its requests above this seam; the transfer itself happens below it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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
};

struct HttpResponse {
  HttpFailure failure = HttpFailure::kNone;
  std::string failureText;  // for diagnostics, when failure != kNone
  int32_t status = 0;       // the HTTP status code, 0 when no response arrived
  HttpHeaders headers;      // names as received, in arrival order
  // The body as it arrived: each buffer a run of consecutive bytes, in order.
  std::vector<std::vector<uint8_t>> body;

  // The first header of that name (compared without regard to letter case), or "".
  std::string Header(const std::string& name) const;
};

// Process-wide set-up and teardown of the HTTP library; call once each, before and after all
// requests.
bool InitializeHttpClient();
void TeardownHttpClient();

// Performs one request without following redirects.
HttpResponse PerformHttpRequest(const HttpRequest& request, const HttpTransferLimits& limits);

}  // namespace qx::platform
