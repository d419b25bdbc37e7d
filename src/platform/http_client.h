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
#include "platform/proxy.h"
#include "platform/status.h"

namespace qx::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// What a transfer is allowed and how it goes out: its bounds and its proxy.
struct HttpTransferLimits {
  int32_t connectTimeoutSeconds = 10;
  // A transfer that stays below `lowSpeedBytesPerSecond` for `lowSpeedSeconds` is abandoned.
  int32_t lowSpeedBytesPerSecond = 1024;
  int32_t lowSpeedSeconds = 15;
  int32_t dnsCacheSeconds = 60;
  // A response whose announced or received body reaches this size is refused.
  int64_t bodyLimitBytes = int64_t{1} << 30;
  // The configured proxy, which serves every host (loopback included), with the credentials it
  // asks for; not configured: the system's proxy settings choose. Either way a proxy that asks
  // for credentials is answered with the best scheme it offers that the backend speaks.
  ProxyServer proxy;
};

struct HttpRequest {
  std::string method = "GET";
  // Only http:// and https:// URLs; https verifies the peer's certificate and host name.
  std::string url;
  HttpHeaders headers;
};

struct HttpResponse {
  // Ok when a whole answer arrived, whatever its HTTP status; else the kind of failure
  // (kInvalidArgument, kNameLookup, kConnect, kTimeout, kTooLarge, kCutShort, kTransfer,
  // kCancelled, kRefused, kProxyRefused) with its text.
  Status outcome;
  int32_t status = 0;   // the HTTP status code, 0 when no response arrived
  HttpHeaders headers;  // names as received, in arrival order
  // The body as it arrived (PerformHttpRequest only): each buffer a run of consecutive bytes.
  std::vector<std::vector<uint8_t>> body;

  // The first header of that name (compared without regard to letter case), or "".
  std::string Header(const std::string& name) const;
};

// The first header of that name in `headers` (compared without regard to letter case), or "".
std::string FindHeader(const HttpHeaders& headers, const std::string& name);

// The values of every header of that name in `headers`, in order.
std::vector<std::string> FindHeaders(const HttpHeaders& headers, const std::string& name);

// Takes a streamed response as it arrives.
class HttpResponseReceiver {
 public:
  virtual ~HttpResponseReceiver() = default;
  // The final response's status and headers, once, before any of its body. False stops the
  // transfer (kRefused).
  virtual bool OnHead(int32_t status, const HttpHeaders& headers) = 0;
  // The next piece of the body, in order. False stops the transfer (kRefused).
  virtual bool OnBody(const uint8_t* data, size_t size) = 0;
};

// Process-wide set-up and teardown of the HTTP library; call once each, before and after all
// requests.
bool InitializeHttpClient();
void TeardownHttpClient();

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

// Ok, or kInvalidArgument when the request line or a header cannot be sent as it is.
Status CheckSendable(const HttpRequest& request);

// A Content-Length value: its decimal digits as a number, or -1 when it is empty, not a plain
// number or does not fit.
int64_t ParseContentLength(const std::string& text);

// Whether a body of `received` bytes differs from an announced length (-1: none announced), and
// the failure it is then.
bool DiffersFromAnnounced(int64_t announced, int64_t received);
Status BodyCutShort();

// Whether a body of `bytes` reaches the body limit (no limit when it is 0 or less).
bool ReachesBodyLimit(const HttpTransferLimits& limits, int64_t bytes);

// The failure of a request that a proxy refused with 407 after the credentials it was given (or
// without any): kProxyRefused (asking again the same way would not help), naming the proxy (`host_port`, or
// "the system's proxy") and the schemes its Proxy-Authenticate headers offered. The first such failure of the
// process for a proxy is kept for TakeProxyRefusalNotice.
Status ProxyRefusal(const std::string& host_port, const std::vector<std::string>& offered_headers,
                    bool had_credentials);

// The text of the first proxy refusal since the last call, once; empty when there was none. The
// run logs it once, however many requests the proxy refused.
std::string TakeProxyRefusalNotice();

// The response of a request that failed before or without an answer.
HttpResponse FailedResponse(Status outcome);
HttpResponse FailedResponse(Status::Code code, std::string text);

}  // namespace qx::platform
