// Object storage client: a signed GET of one object (header signature version 1), with the
// service's status and error details, the body kept as the buffers in which it arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/http_client.h"

namespace qx {

// Codes of a request that got no HTTP status: it could not be built or signed, or the
// transfer failed. Always negative, so they never look like an HTTP status.
constexpr int32_t kStorageBodyTooLarge = -999;
constexpr int32_t kStorageConnectFailed = -998;
constexpr int32_t kStorageTransferFailed = -996;
constexpr int32_t kStorageRequestTimeout = -995;
constexpr int32_t kStorageInvalidArgument = -994;
constexpr int32_t kStorageNameLookupFailed = -990;
constexpr int32_t kStorageBodyCutShort = -987;
constexpr int32_t kStorageCancelled = -986;
constexpr int32_t kStorageRefused = -985;  // the receiver stopped the transfer

struct StorageOptions {
  // Host name or IP address with an optional port, optionally behind http:// or https://.
  std::string endpoint;
  std::string accessKeyId;
  std::string accessKeySecret;
  // The endpoint is the service's own (a custom domain would already name the bucket).
  bool cname = false;
  platform::HttpTransferLimits limits;
};

struct StorageStatus {
  // The HTTP status, or one of the negative codes above.
  int32_t code = 0;
  std::string errorCode;  // the service's error code text, "ClientError", or a transfer fault
  std::string errorMessage;
  std::string requestId;

  bool ok() const { return code >= 200 && code <= 299; }
};

struct StorageObject {
  StorageStatus status;
  // The body in arrival order; on a failed status it holds the service's error body, if any.
  std::vector<std::vector<uint8_t>> body;
};

// The parts of an endpoint setting.
struct StorageEndpoint {
  bool https = false;
  std::string host;  // lower case; an IPv6 address keeps its brackets
  std::string port;  // digits, or empty
  bool hostIsAddress = false;

  std::string Authority() const { return port.empty() ? host : host + ":" + port; }
};

// False for an endpoint that is not [http[s]://]host[:port][/].
bool ParseStorageEndpoint(const std::string& text, StorageEndpoint* endpoint);

// Bucket names of the service: 3 to 63 of a-z, 0-9 and '-', not starting or ending with '-'.
bool IsValidBucketName(const std::string& bucket);

// Object keys: 1 to 1023 bytes, no control characters, not starting with '/' or '\'.
bool IsValidObjectKey(const std::string& key);

// Percent-encodes a key for the request path; unreserved characters and '/' stay as they are.
std::string EncodeObjectKey(const std::string& key);

// The URL of an object: virtual-host style (bucket.host), or path style (host/bucket) when the
// endpoint's host is an IP address or the endpoint is a custom domain.
std::string ObjectUrl(const StorageEndpoint& endpoint, const std::string& bucket, const std::string& key,
                      bool cname = false);

// The string to sign of signature version 1. `ossHeaders` maps lower-case x-oss-* names to
// their values; `resource` is the canonical resource ("/bucket/key").
std::string StringToSign(const std::string& method, const std::string& contentMd5,
                         const std::string& contentType, const std::string& date,
                         const std::map<std::string, std::string>& ossHeaders, const std::string& resource);

// Base64 of HMAC-SHA1 of `stringToSign` under the secret.
std::string SignatureV1(const std::string& accessKeySecret, const std::string& stringToSign);

// The Authorization header value: "OSS " id ":" signature.
std::string AuthorizationV1(const std::string& accessKeyId, const std::string& accessKeySecret,
                            const std::string& stringToSign);

// RFC 1123 dates in GMT ("Thu, 17 Nov 2005 18:49:58 GMT") and back; ParseHttpDate is strict.
std::string FormatHttpDate(int64_t unixSeconds);
bool ParseHttpDate(const std::string& text, int64_t* unixSeconds);
int64_t CurrentUnixSeconds();

// The flat elements of the service's XML error body (<Error><Code>..</Code>...</Error>).
// False for anything that is not exactly such a document.
bool ParseErrorBody(const std::string& xml, std::map<std::string, std::string>* fields);

// Builds the signed GET of an object at the time `unixSeconds`; a status with code
// kStorageInvalidArgument and error code "ClientError" when it cannot be built.
StorageStatus BuildSignedGet(const StorageOptions& options, const std::string& bucket, const std::string& key,
                             int64_t unixSeconds, platform::HttpRequest* request);

// Fetches one object into memory. A failed status carries the parsed error details; a body cut
// short of its announced length is a failure (kStorageBodyCutShort).
StorageObject GetObjectToBuffers(const StorageOptions& options, const std::string& bucket,
                                 const std::string& key, const platform::CancelSignal* cancel = nullptr);

// Streams one object. A 2xx answer goes to `receiver` (its head, then its body as it arrives);
// any other answer is read into the status details instead (its error body, up to 64 KiB).
// `extraHeaders` (Range, If-Match) are sent beside the signature, which does not cover them.
StorageStatus StreamObject(const StorageOptions& options, const std::string& bucket, const std::string& key,
                           const platform::HttpHeaders& extraHeaders,
                           platform::HttpResponseReceiver& receiver, const platform::CancelSignal* cancel);

// Process-wide set-up and teardown of the client.
bool InitializeStorage();
void TeardownStorage();

}  // namespace qx
