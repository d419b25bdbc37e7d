// The result of an operation: ok, or a kind of failure with a message for diagnostics. A request
// to an HTTP service also carries what the service said: its HTTP status, its error code text and
// the request id it gave.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace qx::platform {

class Status {
 public:
  enum class Code {
    kOk,
    kNotFound,
    kAlreadyExists,
    kIoError,
    kUnsupported,
    kInvalidArgument,  // the request cannot be built or sent as asked
    kNameLookup,       // the host name did not resolve
    kConnect,          // no connection (refused, unreachable)
    kTlsVerification,  // the TLS handshake failed or the peer's certificate did not verify
    kTimeout,          // the connection time-out or the low-speed limit struck
    kTooLarge,         // the body reached the body limit
    kCutShort,         // the body ended before its announced length
    kTransfer,         // any other failure while sending or receiving
    kCancelled,        // the cancel signal stopped the work
    kRefused,          // the receiver stopped the transfer (it knows why)
    kHttpError,        // the service answered with a status other than 2xx
    kCorruption,       // stored or received bytes that do not decode or do not verify
    kProxyRefused,     // a proxy answered 407 to the credentials it was given (or to none)
  };

  Status() = default;
  static Status Ok() { return Status(); }
  static Status NotFound(std::string message) { return Status(Code::kNotFound, std::move(message)); }
  static Status AlreadyExists(std::string message) {
    return Status(Code::kAlreadyExists, std::move(message));
  }
  static Status IoError(std::string message) { return Status(Code::kIoError, std::move(message)); }
  static Status Unsupported(std::string message) { return Status(Code::kUnsupported, std::move(message)); }
  static Status InvalidArgument(std::string message) {
    return Status(Code::kInvalidArgument, std::move(message));
  }
  static Status CutShort(std::string message) { return Status(Code::kCutShort, std::move(message)); }
  static Status Corruption(std::string message) { return Status(Code::kCorruption, std::move(message)); }
  static Status Cancelled() { return Status(Code::kCancelled, "cancelled"); }
  // Any other kind, for the transfer layers that map their library's failures.
  static Status Failure(Code code, std::string message) { return Status(code, std::move(message)); }
  // The answer of an HTTP service: ok for 2xx, kHttpError otherwise.
  static Status HttpAnswer(int32_t httpStatus) {
    Status status(httpStatus >= 200 && httpStatus <= 299 ? Code::kOk : Code::kHttpError, {});
    status.httpStatus_ = httpStatus;
    return status;
  }

  bool ok() const { return code_ == Code::kOk; }
  bool IsNotFound() const { return code_ == Code::kNotFound; }
  bool IsAlreadyExists() const { return code_ == Code::kAlreadyExists; }
  bool IsInvalidArgument() const { return code_ == Code::kInvalidArgument; }
  bool IsTimeout() const { return code_ == Code::kTimeout; }
  bool IsTooLarge() const { return code_ == Code::kTooLarge; }
  bool IsCutShort() const { return code_ == Code::kCutShort; }
  bool IsCancelled() const { return code_ == Code::kCancelled; }
  bool IsRefused() const { return code_ == Code::kRefused; }
  bool IsHttpError() const { return code_ == Code::kHttpError; }
  bool IsCorruption() const { return code_ == Code::kCorruption; }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }

  // What an HTTP service said; 0 and empty when no answer came.
  int32_t http_status() const { return httpStatus_; }
  const std::string& service_code() const { return serviceCode_; }
  const std::string& request_id() const { return requestId_; }
  void set_message(std::string message) { message_ = std::move(message); }
  void set_service_code(std::string code) { serviceCode_ = std::move(code); }
  void set_request_id(std::string id) { requestId_ = std::move(id); }

  // The kind as a word for logs ("cut-short", "timeout", ...).
  const char* CodeName() const;

 private:
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  Code code_ = Code::kOk;
  int32_t httpStatus_ = 0;
  std::string message_;
  std::string serviceCode_;
  std::string requestId_;
};

}  // namespace qx::platform
