#include "storage/client.h"

#include <map>
#include <utility>

#include "storage/endpoint.h"
#include "storage/error_body.h"
#include "storage/http_date.h"
#include "storage/signer.h"

namespace qx {
namespace {

using platform::Status;

constexpr const char* kRequestIdHeader = "x-oss-request-id";

Status ClientError(std::string message) {
  Status status = Status::InvalidArgument(std::move(message));
  status.set_service_code("ClientError");
  return status;
}

// The error code text of a request that got no answer.
const char* TransferErrorCode(Status::Code code) {
  switch (code) {
    case Status::Code::kInvalidArgument:
      return "ClientError";
    case Status::Code::kNameLookup:
      return "NameLookupError";
    case Status::Code::kConnect:
      return "ConnectionFailed";
    case Status::Code::kTlsVerification:
      return "TlsVerificationFailed";
    case Status::Code::kTimeout:
      return "RequestTimeout";
    case Status::Code::kTooLarge:
      return "BodyTooLarge";
    case Status::Code::kCutShort:
      return "BodyCutShort";
    case Status::Code::kCancelled:
      return "Cancelled";
    case Status::Code::kRefused:
      return "Refused";
    case Status::Code::kProxyRefused:
      return "ProxyAuthenticationRequired";
    default:
      return "HttpIoError";
  }
}

Status TransferStatus(const platform::HttpResponse& response) {
  Status status = response.outcome;
  status.set_service_code(TransferErrorCode(status.code()));
  status.set_request_id(response.Header(kRequestIdHeader));
  return status;
}

// The status of an answer; a failed one takes the service's details from its error body, when
// the whole body was read and is an error document.
Status AnswerStatus(const platform::HttpResponse& response, const std::string* errorBody) {
  Status status = Status::HttpAnswer(response.status);
  status.set_request_id(response.Header(kRequestIdHeader));
  std::map<std::string, std::string> fields;
  if (status.ok() || errorBody == nullptr || !ParseErrorBody(*errorBody, &fields)) return status;
  status.set_service_code(fields["Code"]);
  status.set_message(fields["Message"]);
  if (status.request_id().empty()) status.set_request_id(fields["RequestId"]);
  return status;
}

bool IsSuccess(int32_t httpStatus) { return httpStatus >= 200 && httpStatus <= 299; }

// Hands a 2xx answer to the caller's receiver; keeps any other answer's body as error text.
class StorageReceiver : public platform::HttpResponseReceiver {
 public:
  explicit StorageReceiver(platform::HttpResponseReceiver& inner) : inner_(inner) {}

  bool OnHead(int32_t status, const platform::HttpHeaders& headers) override {
    success_ = IsSuccess(status);
    return success_ ? inner_.OnHead(status, headers) : true;
  }
  bool OnBody(const uint8_t* data, size_t size) override {
    if (success_) return inner_.OnBody(data, size);
    if (errorBody_.size() + size > kMaxErrorBodySize) {
      errorBodyComplete_ = false;
      return true;  // read on without keeping it: the connection stays usable
    }
    errorBody_.append(reinterpret_cast<const char*>(data), size);
    return true;
  }

  // The whole error body, or null when it was too long to keep.
  const std::string* errorBody() const { return errorBodyComplete_ ? &errorBody_ : nullptr; }

 private:
  platform::HttpResponseReceiver& inner_;
  bool success_ = false;
  std::string errorBody_;
  bool errorBodyComplete_ = true;
};

// The body as text, when it fits in `limit`.
bool JoinBody(const std::vector<std::vector<uint8_t>>& body, size_t limit, std::string* text) {
  for (const auto& buffer : body) {
    if (text->size() + buffer.size() > limit) return false;
    text->append(buffer.begin(), buffer.end());
  }
  return true;
}

Status CheckCredentials(const StorageOptions& options) {
  if (options.accessKeyId.empty() && options.accessKeySecret.empty()) return Status::Ok();  // unsigned
  for (const std::string* credential : {&options.accessKeyId, &options.accessKeySecret}) {
    if (credential->empty()) return ClientError("access key id or secret not configured");
    for (char c : *credential) {
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return ClientError("invalid access key");
    }
  }
  if (options.accessKeyId.find(':') != std::string::npos ||
      options.accessKeyId.find('/') != std::string::npos)
    return ClientError("invalid access key");
  return Status::Ok();
}

bool IsRegionName(const std::string& region) {
  if (region.empty() || region.size() > 32) return false;
  for (char c : region) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// The Host header the transports send: the authority without the scheme's default port.
std::string HostHeader(const StorageEndpoint& endpoint) {
  const bool default_port = endpoint.port == (endpoint.https ? "443" : "80");
  return default_port || endpoint.port.empty() ? endpoint.host : endpoint.Authority();
}

// The path of a request: /bucket/key in path style, /key in virtual-host style or straight
// under the endpoint.
std::string RequestPath(const StorageEndpoint& endpoint, const std::string& bucket, const std::string& key) {
  const bool path_style = endpoint.hostIsAddress && !bucket.empty();
  return (path_style ? "/" + bucket : std::string()) + "/" + EncodeObjectKey(key);
}

// The store's time by an answer that refused a request dated `sentAt` for its date, or false when
// the refusal was for something else: its Date header, else the error body's ServerTime.
bool StoreTimeOfSkewRefusal(const Status& status, const std::string& dateHeader, const std::string* errorBody,
                            int64_t sentAt, int64_t* storeTime) {
  if (status.http_status() != 403) return false;
  int64_t answered = 0;
  bool dated = ParseHttpDate(dateHeader, &answered);
  std::map<std::string, std::string> fields;
  if (!dated && errorBody != nullptr && ParseErrorBody(*errorBody, &fields)) {
    dated = ParseHttpDate(fields["ServerTime"], &answered);
  }
  if (!dated) return false;
  const int64_t apart = answered > sentAt ? answered - sentAt : sentAt - answered;
  if (status.service_code() != "RequestTimeTooSkewed" && apart <= kLargestAcceptedSkewSeconds) return false;
  *storeTime = answered;
  return true;
}

int64_t StoreNow(const StorageOptions& options) {
  return options.env->UnixSeconds() + options.clock->offset();
}

// One GET into memory, dated `date`.
StorageObject GetObjectOnce(const StorageOptions& options, const std::string& bucket, const std::string& key,
                            int64_t date, const platform::CancelSignal* cancel, std::string* dateHeader,
                            std::string* errorBody) {
  StorageObject object;
  platform::HttpRequest request;
  object.status = BuildSignedGet(options, bucket, key, date, &request);
  if (!object.status.ok()) return object;

  platform::HttpResponse response = options.env->PerformHttpRequest(request, options.limits, cancel);
  if (!response.outcome.ok()) {
    object.status = TransferStatus(response);
    return object;
  }
  const bool complete = !IsSuccess(response.status) && JoinBody(response.body, kMaxErrorBodySize, errorBody);
  object.status = AnswerStatus(response, complete ? errorBody : nullptr);
  *dateHeader = response.Header("Date");
  object.body = std::move(response.body);
  return object;
}

}  // namespace

Status BuildStorageRequest(const StorageOptions& options, const StorageRequest& what, int64_t unixSeconds,
                           platform::HttpRequest* request) {
  StorageEndpoint endpoint;
  if (!ParseStorageEndpoint(options.endpoint, &endpoint)) return ClientError("invalid endpoint");
  if (Status credentials = CheckCredentials(options); !credentials.ok()) return credentials;
  const SigningIdentity identity{options.provider, options.accessKeyId, options.accessKeySecret,
                                 options.region};
  // Only an unsigned request goes straight under the endpoint, without a bucket.
  if (!(what.bucket.empty() && !SignsRequests(identity)) && !IsValidBucketName(what.bucket))
    return ClientError("invalid bucket name");
  if (!IsValidObjectKey(what.key)) return ClientError("invalid object key");
  if (identity.provider == StorageProvider::kS3 && SignsRequests(identity) && !IsRegionName(options.region))
    return ClientError("invalid region name");

  RequestToSign to_sign;
  to_sign.method = what.method;
  to_sign.bucket = what.bucket;
  to_sign.key = what.key;
  to_sign.query = what.query;
  to_sign.contentType = what.contentType;
  to_sign.contentMd5 = what.contentMd5;
  to_sign.host = what.bucket.empty() || endpoint.hostIsAddress ? HostHeader(endpoint)
                                                               : what.bucket + "." + HostHeader(endpoint);
  to_sign.path = RequestPath(endpoint, what.bucket, what.key);
  to_sign.unixSeconds = unixSeconds;

  request->method = what.method;
  request->url = (endpoint.https ? "https://" : "http://") +
                 (what.bucket.empty() || endpoint.hostIsAddress ? endpoint.Authority()
                                                                : what.bucket + "." + endpoint.Authority()) +
                 to_sign.path + QueryText(what.query);
  request->headers.clear();
  if (!what.contentType.empty()) request->headers.emplace_back("Content-Type", what.contentType);
  if (!what.contentMd5.empty()) request->headers.emplace_back("Content-MD5", what.contentMd5);
  SignRequest(identity, to_sign, &request->headers);
  return Status::Ok();
}

Status BuildSignedGet(const StorageOptions& options, const std::string& bucket, const std::string& key,
                      int64_t unixSeconds, platform::HttpRequest* request) {
  StorageRequest what;
  what.bucket = bucket;
  what.key = key;
  return BuildStorageRequest(options, what, unixSeconds, request);
}

Status BuildSignedHead(const StorageOptions& options, const std::string& bucket, const std::string& key,
                       int64_t unixSeconds, platform::HttpRequest* request) {
  StorageRequest what;
  what.method = "HEAD";
  what.bucket = bucket;
  what.key = key;
  return BuildStorageRequest(options, what, unixSeconds, request);
}

Status HeadObjectEtag(const StorageOptions& options, const std::string& bucket, const std::string& key,
                      const platform::CancelSignal* cancel, std::string* etag) {
  etag->clear();
  platform::HttpRequest request;
  Status status = BuildSignedHead(options, bucket, key, options.env->UnixSeconds(), &request);
  if (!status.ok()) return status;
  platform::HttpResponse response = options.env->PerformHttpRequest(request, options.limits, cancel);
  if (!response.outcome.ok()) return TransferStatus(response);
  status = AnswerStatus(response, nullptr);
  if (status.ok()) *etag = response.Header("ETag");
  return status;
}

StorageObject GetObjectToBuffers(const StorageOptions& options, const std::string& bucket,
                                 const std::string& key, const platform::CancelSignal* cancel) {
  const int64_t sent_at = StoreNow(options);
  std::string date_header, error_body;
  StorageObject object = GetObjectOnce(options, bucket, key, sent_at, cancel, &date_header, &error_body);
  int64_t store_time = 0;
  if (!StoreTimeOfSkewRefusal(object.status, date_header, &error_body, sent_at, &store_time)) return object;
  options.clock->Learn(options.clock->offset() + store_time - sent_at);
  date_header.clear();
  error_body.clear();
  return GetObjectOnce(options, bucket, key, StoreNow(options), cancel, &date_header, &error_body);
}

namespace {

// One streamed GET, dated `date`; `*dateHeader` and `*errorBody` receive a refusal's details.
Status StreamObjectOnce(const StorageOptions& options, const std::string& bucket, const std::string& key,
                        const platform::HttpHeaders& extraHeaders, platform::HttpResponseReceiver& receiver,
                        const platform::CancelSignal* cancel, int64_t date, std::string* dateHeader,
                        std::string* errorBody) {
  platform::HttpRequest request;
  if (Status built = BuildSignedGet(options, bucket, key, date, &request); !built.ok()) return built;
  request.headers.insert(request.headers.end(), extraHeaders.begin(), extraHeaders.end());

  StorageReceiver storage_receiver(receiver);
  const platform::HttpResponse response =
      options.env->StreamHttpRequest(request, options.limits, storage_receiver, cancel);
  const bool answered_failure = response.status != 0 && !IsSuccess(response.status);
  // A failed status is the answer even when its error body was cut.
  if (!response.outcome.ok() && !answered_failure) return TransferStatus(response);
  if (answered_failure) {
    *dateHeader = response.Header("Date");
    if (storage_receiver.errorBody() != nullptr) *errorBody = *storage_receiver.errorBody();
  }
  return AnswerStatus(response, answered_failure ? storage_receiver.errorBody() : nullptr);
}

}  // namespace

Status StreamObject(const StorageOptions& options, const std::string& bucket, const std::string& key,
                    const platform::HttpHeaders& extraHeaders, platform::HttpResponseReceiver& receiver,
                    const platform::CancelSignal* cancel) {
  const int64_t sent_at = StoreNow(options);
  std::string date_header, error_body;
  Status status = StreamObjectOnce(options, bucket, key, extraHeaders, receiver, cancel, sent_at,
                                   &date_header, &error_body);
  int64_t store_time = 0;
  if (!StoreTimeOfSkewRefusal(status, date_header, &error_body, sent_at, &store_time)) return status;
  // The refusal reached no further than the status: the receiver saw nothing of it.
  options.clock->Learn(options.clock->offset() + store_time - sent_at);
  date_header.clear();
  error_body.clear();
  return StreamObjectOnce(options, bucket, key, extraHeaders, receiver, cancel, StoreNow(options),
                          &date_header, &error_body);
}

}  // namespace qx
