// Object storage client: a signed GET of one object (header signature version 1), with the
// service's status and error details, the body kept as the buffers in which it arrived.
//
// A request's status is ok for a 2xx answer. An answer with any other HTTP status is kHttpError
// with the service's error code, message and request id from its error body. A request that got
// no answer carries the transfer's failure kind, with an error code text of its own in
// service_code ("ClientError" for one that cannot be built or sent, "ConnectionFailed",
// "RequestTimeout", "BodyCutShort", ...).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/http_client.h"
#include "platform/status.h"

namespace qx {

struct StorageOptions {
  // Host name or IP address with an optional port, optionally behind http:// or https://.
  std::string endpoint;
  std::string accessKeyId;
  std::string accessKeySecret;
  platform::HttpTransferLimits limits;
  // The services the requests go through: HTTP, and the clock of retries and timings.
  platform::Env* env = &platform::DefaultEnv();
};

struct StorageObject {
  platform::Status status;
  // The body in arrival order; on a failed status it holds the service's error body, if any.
  std::vector<std::vector<uint8_t>> body;
};

// Builds the signed GET of an object at the time `unixSeconds`; kInvalidArgument with the error
// code "ClientError" when it cannot be built.
platform::Status BuildSignedGet(const StorageOptions& options, const std::string& bucket,
                                const std::string& key, int64_t unixSeconds, platform::HttpRequest* request);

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
