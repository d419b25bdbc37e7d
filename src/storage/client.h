// Object storage client: a GET of one object, signed as the provider asks (signer.h), with the
// service's status and error details, the body kept as the buffers in which it arrived; and the
// signed requests of the publisher's tools (HEAD, PUT, multipart), built here and sent by them.
//
// A request's status is ok for a 2xx answer. An answer with any other HTTP status is kHttpError
// with the service's error code, message and request id from its error body. A request that got
// no answer carries the transfer's failure kind, with an error code text of its own in
// service_code ("ClientError" for one that cannot be built or sent, "ConnectionFailed",
// "RequestTimeout", "BodyCutShort", ...).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/http_client.h"
#include "platform/status.h"
#include "storage/signer.h"

namespace qx {

// The difference between the store's clock and ours, learnt from an answer that refused a request
// for its date, so that a PC whose clock is wrong still signs requests the store accepts. Shared
// by the copies of one StorageOptions; every thread may use it.
class StoreClock {
 public:
  // Seconds to add to our wall clock to get the store's.
  int64_t offset() const { return offset_.load(std::memory_order_acquire); }
  void Learn(int64_t offset) {
    offset_.store(offset, std::memory_order_release);
    unreported_.store(true, std::memory_order_release);
  }
  // True once after each Learn: whoever logs the correction takes it.
  bool TakeCorrection(int64_t* offset) {
    if (!unreported_.exchange(false, std::memory_order_acq_rel)) return false;
    *offset = this->offset();
    return true;
  }

 private:
  std::atomic<int64_t> offset_{0};
  std::atomic<bool> unreported_{false};
};

// The largest difference between the date of a request and the store's clock that the service
// accepts (15 minutes); past it the answer is 403 RequestTimeTooSkewed.
constexpr int64_t kLargestAcceptedSkewSeconds = 15 * 60;

struct StorageOptions {
  StorageProvider provider = StorageProvider::kOss;
  // Host name or IP address with an optional port, optionally behind http:// or https://.
  std::string endpoint;
  // Both empty: requests go unsigned (a public bucket, or a CDN in front of one).
  std::string accessKeyId;
  std::string accessKeySecret;
  // The region a SigV4 signature names (S3 only).
  std::string region = "us-east-1";
  platform::HttpTransferLimits limits;
  // The services the requests go through: HTTP, and the clock of retries and timings.
  platform::Env* env = &platform::DefaultEnv();
  // The correction of the wall clock the requests are dated with.
  std::shared_ptr<StoreClock> clock = std::make_shared<StoreClock>();
};

struct StorageObject {
  platform::Status status;
  // The body in arrival order; on a failed status it holds the service's error body, if any.
  std::vector<std::vector<uint8_t>> body;
};

// One request to the store: an object (or, with an empty bucket and no key pair, a path straight
// under the endpoint) and its sub-resources.
struct StorageRequest {
  std::string method = "GET";
  std::string bucket;
  std::string key;
  std::vector<std::pair<std::string, std::string>> query;  // e.g. {"uploadId", id}
  std::string contentType;
  std::string contentMd5;  // base64 of the body's MD5, sent and signed when set
};

// Builds the signed request at the time `unixSeconds`: URL, Content-Type and Content-MD5 when
// set, and the provider's date and authentication headers. kInvalidArgument with the error code
// "ClientError" when it cannot be built.
platform::Status BuildStorageRequest(const StorageOptions& options, const StorageRequest& what,
                                     int64_t unixSeconds, platform::HttpRequest* request);

// Builds the signed GET of an object at the time `unixSeconds` (BuildStorageRequest).
platform::Status BuildSignedGet(const StorageOptions& options, const std::string& bucket,
                                const std::string& key, int64_t unixSeconds, platform::HttpRequest* request);

// The same for a HEAD: the object's headers without its body.
platform::Status BuildSignedHead(const StorageOptions& options, const std::string& bucket,
                                 const std::string& key, int64_t unixSeconds, platform::HttpRequest* request);

// Asks for an object's ETag without its body (a signed HEAD). Ok with `*etag` (empty when the
// answer named none); otherwise the answer's or the transfer's failure.
platform::Status HeadObjectEtag(const StorageOptions& options, const std::string& bucket,
                                const std::string& key, const platform::CancelSignal* cancel,
                                std::string* etag);

// A request refused for its date (403 RequestTimeTooSkewed, or a 403 whose answer is dated more
// than 15 minutes from the request) is signed again once with the store's time, taken from the
// answer's Date (or its error body's ServerTime), which `options.clock` then keeps.
//
// Fetches one object into memory. A body cut short of its announced length is a failure
// (kCutShort).
StorageObject GetObjectToBuffers(const StorageOptions& options, const std::string& bucket,
                                 const std::string& key, const platform::CancelSignal* cancel = nullptr);

// Streams one object. A 2xx answer goes to `receiver` (its head, then its body as it arrives);
// any other answer is read into the status details instead (its error body, up to 64 KiB).
// `extraHeaders` (Range, If-Match) are sent beside the signature, which does not cover them.
platform::Status StreamObject(const StorageOptions& options, const std::string& bucket,
                              const std::string& key, const platform::HttpHeaders& extraHeaders,
                              platform::HttpResponseReceiver& receiver, const platform::CancelSignal* cancel);

}  // namespace qx
