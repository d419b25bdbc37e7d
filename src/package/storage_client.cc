#include "package/storage_client.h"

#include <chrono>
#include <cstdio>

#include "package/base64.h"
#include "platform/civil_date.h"
#include "platform/crypto.h"

namespace qx {
namespace {

constexpr size_t kMaxErrorBodySize = 64 * 1024;

bool StartsWithNoCase(const std::string& text, const char* prefix, size_t length) {
  if (text.size() < length) return false;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool IsIpv4Address(const std::string& host) {
  int parts = 0;
  size_t i = 0;
  while (i <= host.size()) {
    size_t start = i;
    unsigned value = 0;
    while (i < host.size() && IsDigit(host[i]) && i - start < 3)
      value = value * 10 + static_cast<unsigned>(host[i++] - '0');
    if (i == start || value > 255) return false;
    ++parts;
    if (i == host.size()) break;
    if (host[i] != '.') return false;
    ++i;
  }
  return parts == 4;
}

bool IsIpv6Literal(const std::string& host) {
  // "[" hex digits, ':' and '.' "]": what a URL allows; the transport checks the rest.
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  bool colon = false;
  for (size_t i = 1; i + 1 < host.size(); ++i) {
    char c = host[i];
    if (c == ':')
      colon = true;
    else if (!(IsDigit(c) || (c >= 'a' && c <= 'f') || c == '.'))
      return false;
  }
  return colon;
}

bool IsHostName(const std::string& host) {
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-') return false;
  for (char c : host) {
    if (!(IsAlnum(c) || c == '-' || c == '.' || c == '_')) return false;
  }
  return true;
}

bool ParsePort(const std::string& text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

using platform::CivilFromDays;
using platform::DaysFromCivil;

constexpr const char* kWeekdays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};  // from 1970-01-01
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads exactly `count` digits at `*at`.
bool ReadDigits(const std::string& text, size_t* at, size_t count, int* value) {
  if (*at + count > text.size()) return false;
  int result = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = text[*at + i];
    if (!IsDigit(c)) return false;
    result = result * 10 + (c - '0');
  }
  *at += count;
  *value = result;
  return true;
}

bool Expect(const std::string& text, size_t* at, const std::string& literal) {
  if (text.compare(*at, literal.size(), literal) != 0) return false;
  *at += literal.size();
  return true;
}

// --- Error body parsing ---

class FlatXmlReader {
 public:
  explicit FlatXmlReader(const std::string& text) : text_(text) {}

  bool Read(std::map<std::string, std::string>* fields) {
    if (text_.compare(0, 3, "\xEF\xBB\xBF") == 0) at_ = 3;
    SkipSpace();
    if (text_.compare(at_, 5, "<?xml") == 0) {
      size_t end = text_.find("?>", at_);
      if (end == std::string::npos) return false;
      at_ = end + 2;
      SkipSpace();
    }
    if (!Expect(text_, &at_, "<Error>")) return false;
    for (;;) {
      SkipSpace();
      if (Expect(text_, &at_, "</Error>")) break;
      std::string name, value;
      if (!ReadElement(&name, &value)) return false;
      fields->emplace(name, value);
    }
    SkipSpace();
    return at_ == text_.size();
  }

 private:
  void SkipSpace() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r' || text_[at_] == '\n')) {
      ++at_;
    }
  }

  bool ReadName(std::string* name) {
    size_t start = at_;
    while (at_ < text_.size() &&
           (IsAlnum(text_[at_]) || text_[at_] == '_' || text_[at_] == '-' || text_[at_] == '.')) {
      ++at_;
    }
    if (at_ == start || !(IsAlnum(text_[start]) || text_[start] == '_')) return false;
    *name = text_.substr(start, at_ - start);
    return true;
  }

  bool ReadElement(std::string* name, std::string* value) {
    if (!Expect(text_, &at_, "<") || !ReadName(name)) return false;
    if (Expect(text_, &at_, "/>")) return true;
    if (!Expect(text_, &at_, ">")) return false;
    while (at_ < text_.size() && text_[at_] != '<') {
      if (text_[at_] == '&') {
        if (!ReadReference(value)) return false;
      } else {
        value->push_back(text_[at_++]);
      }
    }
    return Expect(text_, &at_, "</") && Expect(text_, &at_, *name) && Expect(text_, &at_, ">");
  }

  bool ReadReference(std::string* value) {
    static const std::pair<const char*, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    for (const auto& [entity, c] : kEntities) {
      if (Expect(text_, &at_, entity)) {
        value->push_back(c);
        return true;
      }
    }
    // Numeric references of ASCII characters only; the error texts of the service are ASCII.
    if (!Expect(text_, &at_, "&#")) return false;
    const bool hex = Expect(text_, &at_, "x");
    unsigned code = 0;
    size_t digits = 0;
    while (at_ < text_.size() && text_[at_] != ';' && digits < 6) {
      char c = static_cast<char>(Lower(std::string(1, text_[at_]))[0]);
      unsigned d;
      if (IsDigit(c))
        d = static_cast<unsigned>(c - '0');
      else if (hex && c >= 'a' && c <= 'f')
        d = static_cast<unsigned>(c - 'a' + 10);
      else
        return false;
      code = code * (hex ? 16 : 10) + d;
      ++digits;
      ++at_;
    }
    if (digits == 0 || !Expect(text_, &at_, ";") || code == 0 || code > 0x7F) return false;
    value->push_back(static_cast<char>(code));
    return true;
  }

  const std::string& text_;
  size_t at_ = 0;
};

StorageStatus ClientError(const std::string& message) {
  StorageStatus status;
  status.code = kStorageInvalidArgument;
  status.errorCode = "ClientError";
  status.errorMessage = message;
  return status;
}

StorageStatus TransferStatus(const platform::HttpResponse& response) {
  struct Entry {
    platform::HttpFailure failure;
    int32_t code;
    const char* text;
  };
  static const Entry kEntries[] = {
      {platform::HttpFailure::kInvalidRequest, kStorageInvalidArgument, "ClientError"},
      {platform::HttpFailure::kNameLookup, kStorageNameLookupFailed, "NameLookupError"},
      {platform::HttpFailure::kConnect, kStorageConnectFailed, "ConnectionFailed"},
      {platform::HttpFailure::kTimeout, kStorageRequestTimeout, "RequestTimeout"},
      {platform::HttpFailure::kTooLarge, kStorageBodyTooLarge, "BodyTooLarge"},
      {platform::HttpFailure::kCutShort, kStorageBodyCutShort, "BodyCutShort"},
      {platform::HttpFailure::kTransfer, kStorageTransferFailed, "HttpIoError"},
      {platform::HttpFailure::kCancelled, kStorageCancelled, "Cancelled"},
      {platform::HttpFailure::kRefused, kStorageRefused, "Refused"},
  };
  StorageStatus status;
  status.code = kStorageTransferFailed;
  status.errorCode = "HttpIoError";
  for (const Entry& entry : kEntries) {
    if (entry.failure == response.failure) {
      status.code = entry.code;
      status.errorCode = entry.text;
    }
  }
  status.errorMessage = response.failureText;
  status.requestId = response.Header("x-oss-request-id");
  return status;
}

// Hands a 2xx answer to the caller's receiver; keeps any other answer's body as error text.
class StorageReceiver : public platform::HttpResponseReceiver {
 public:
  // Keeps a reference, so the wrapped receiver must outlive this object.
  explicit StorageReceiver(platform::HttpResponseReceiver& inner) : inner_(inner) {}

  bool OnHead(int32_t status, const platform::HttpHeaders& headers) override {
    success_ = status >= 200 && status <= 299;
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

  const std::string& errorBody() const { return errorBody_; }
  bool errorBodyComplete() const { return errorBodyComplete_; }

 private:
  platform::HttpResponseReceiver& inner_;
  bool success_ = false;
  std::string errorBody_;
  bool errorBodyComplete_ = true;
};

// Fills the service's error details of a failed answer from its body.
void ReadErrorDetails(const std::string& body, StorageStatus* status) {
  std::map<std::string, std::string> fields;
  if (!ParseErrorBody(body, &fields)) return;
  status->errorCode = fields["Code"];
  status->errorMessage = fields["Message"];
  if (status->requestId.empty()) status->requestId = fields["RequestId"];
}

std::string JoinBody(const std::vector<std::vector<uint8_t>>& body, size_t limit, bool* complete) {
  std::string text;
  *complete = true;
  for (const auto& buffer : body) {
    if (text.size() + buffer.size() > limit) {
      *complete = false;
      break;
    }
    text.append(buffer.begin(), buffer.end());
  }
  return text;
}

}  // namespace

bool ParseStorageEndpoint(const std::string& text, StorageEndpoint* endpoint) {
  StorageEndpoint result;
  std::string rest = text;
  if (StartsWithNoCase(rest, "https://", 8)) {
    result.https = true;
    rest = rest.substr(8);
  } else if (StartsWithNoCase(rest, "http://", 7)) {
    rest = rest.substr(7);
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty()) return false;
  std::string host = rest;
  bool has_port = false;
  if (rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos) return false;
    host = rest.substr(0, close + 1);
    std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      has_port = true;
      result.port = after.substr(1);
    }
  } else if (size_t colon = rest.find(':'); colon != std::string::npos) {
    has_port = true;
    host = rest.substr(0, colon);
    result.port = rest.substr(colon + 1);
  }
  if (has_port && !ParsePort(result.port)) return false;
  host = Lower(host);
  if (IsIpv6Literal(host) || IsIpv4Address(host)) {
    result.hostIsAddress = true;
  } else if (!IsHostName(host)) {
    return false;
  }
  result.host = host;
  *endpoint = result;
  return true;
}

bool IsValidBucketName(const std::string& bucket) {
  if (bucket.size() < 3 || bucket.size() > 63 || bucket.front() == '-' || bucket.back() == '-') return false;
  for (char c : bucket) {
    if (!(IsDigit(c) || (c >= 'a' && c <= 'z') || c == '-')) return false;
  }
  return true;
}

bool IsValidObjectKey(const std::string& key) {
  if (key.empty() || key.size() > 1023 || key.front() == '/' || key.front() == '\\') return false;
  for (char c : key) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::string EncodeObjectKey(const std::string& key) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (char c : key) {
    if (IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      encoded.push_back(c);
    } else {
      const unsigned char byte = static_cast<unsigned char>(c);
      encoded.push_back('%');
      encoded.push_back(kHex[byte >> 4]);
      encoded.push_back(kHex[byte & 15]);
    }
  }
  return encoded;
}

std::string ObjectUrl(const StorageEndpoint& endpoint, const std::string& bucket, const std::string& key,
                      bool cname) {
  std::string url = endpoint.https ? "https://" : "http://";
  if (cname) {
    url += endpoint.Authority();
  } else if (endpoint.hostIsAddress) {
    url += endpoint.Authority() + "/" + bucket;
  } else {
    url += bucket + "." + endpoint.Authority();
  }
  return url + "/" + EncodeObjectKey(key);
}

std::string StringToSign(const std::string& method, const std::string& contentMd5,
                         const std::string& contentType, const std::string& date,
                         const std::map<std::string, std::string>& ossHeaders, const std::string& resource) {
  std::string text = method + "\n" + contentMd5 + "\n" + contentType + "\n" + date + "\n";
  for (const auto& [name, value] : ossHeaders) text += name + ":" + value + "\n";
  return text + resource;
}

std::string SignatureV1(const std::string& accessKeySecret, const std::string& stringToSign) {
  const platform::Sha1Digest digest = platform::HmacSha1(accessKeySecret, stringToSign);
  return EncodeBase64(digest.data(), digest.size());
}

std::string AuthorizationV1(const std::string& accessKeyId, const std::string& accessKeySecret,
                            const std::string& stringToSign) {
  return "OSS " + accessKeyId + ":" + SignatureV1(accessKeySecret, stringToSign);
}

std::string FormatHttpDate(int64_t unixSeconds) {
  const int64_t days = FloorDiv(unixSeconds, 86400);
  const int64_t seconds = unixSeconds - days * 86400;
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, &year, &month, &day);
  const int64_t weekday = ((days % 7) + 7) % 7;
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02u %s %04lld %02d:%02d:%02d GMT", kWeekdays[weekday], day,
                kMonths[month - 1], static_cast<long long>(year), static_cast<int>(seconds / 3600),
                static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
  return text;
}

bool ParseHttpDate(const std::string& text, int64_t* unixSeconds) {
  if (text.size() != 29) return false;
  size_t at = 0;
  int weekday = -1;
  for (int i = 0; i < 7; ++i) {
    if (text.compare(0, 3, kWeekdays[i]) == 0) weekday = i;
  }
  if (weekday < 0) return false;
  at = 3;
  int day, year, hour, minute, second;
  if (!Expect(text, &at, ", ") || !ReadDigits(text, &at, 2, &day) || !Expect(text, &at, " ")) return false;
  int month = -1;
  for (int i = 0; i < 12; ++i) {
    if (text.compare(at, 3, kMonths[i]) == 0) month = i + 1;
  }
  if (month < 0) return false;
  at += 3;
  if (!Expect(text, &at, " ") || !ReadDigits(text, &at, 4, &year) || !Expect(text, &at, " ") ||
      !ReadDigits(text, &at, 2, &hour) || !Expect(text, &at, ":") || !ReadDigits(text, &at, 2, &minute) ||
      !Expect(text, &at, ":") || !ReadDigits(text, &at, 2, &second) || !Expect(text, &at, " GMT")) {
    return false;
  }
  if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
  const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  int64_t check_year;
  unsigned check_month, check_day;
  CivilFromDays(days, &check_year, &check_month, &check_day);
  if (check_day != static_cast<unsigned>(day) || ((days % 7) + 7) % 7 != weekday) return false;
  *unixSeconds = days * 86400 + hour * 3600 + minute * 60 + second;
  return true;
}

int64_t CurrentUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool ParseErrorBody(const std::string& xml, std::map<std::string, std::string>* fields) {
  fields->clear();
  if (xml.size() > kMaxErrorBodySize) return false;
  FlatXmlReader reader(xml);
  if (reader.Read(fields)) return true;
  fields->clear();
  return false;
}

StorageStatus BuildSignedGet(const StorageOptions& options, const std::string& bucket, const std::string& key,
                             int64_t unixSeconds, platform::HttpRequest* request) {
  StorageEndpoint endpoint;
  if (!ParseStorageEndpoint(options.endpoint, &endpoint)) return ClientError("invalid endpoint");
  if (!IsValidBucketName(bucket)) return ClientError("invalid bucket name");
  if (!IsValidObjectKey(key)) return ClientError("invalid object key");
  for (const std::string* credential : {&options.accessKeyId, &options.accessKeySecret}) {
    if (credential->empty()) return ClientError("access key not configured");
    for (char c : *credential) {
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return ClientError("invalid access key");
    }
  }
  if (options.accessKeyId.find(':') != std::string::npos) return ClientError("invalid access key");

  const std::string date = FormatHttpDate(unixSeconds);
  const std::string resource = "/" + bucket + "/" + key;
  request->method = "GET";
  request->url = ObjectUrl(endpoint, bucket, key, options.cname);
  request->headers = {
      {"Date", date},
      {"Authorization", AuthorizationV1(options.accessKeyId, options.accessKeySecret,
                                        StringToSign("GET", "", "", date, {}, resource))},
  };
  StorageStatus status;
  status.code = 0;
  return status;
}

StorageObject GetObjectToBuffers(const StorageOptions& options, const std::string& bucket,
                                 const std::string& key, const platform::CancelSignal* cancel) {
  StorageObject object;
  platform::HttpRequest request;
  object.status = BuildSignedGet(options, bucket, key, CurrentUnixSeconds(), &request);
  if (object.status.code != 0) return object;

  platform::HttpResponse response = platform::PerformHttpRequest(request, options.limits, cancel);
  if (response.failure != platform::HttpFailure::kNone) {
    object.status = TransferStatus(response);
    return object;
  }
  object.status.code = response.status;
  object.status.requestId = response.Header("x-oss-request-id");
  object.body = std::move(response.body);
  if (!object.status.ok()) {
    bool complete = false;
    const std::string text = JoinBody(object.body, kMaxErrorBodySize, &complete);
    if (complete) ReadErrorDetails(text, &object.status);
  }
  return object;
}

StorageStatus StreamObject(const StorageOptions& options, const std::string& bucket, const std::string& key,
                           const platform::HttpHeaders& extraHeaders,
                           platform::HttpResponseReceiver& receiver, const platform::CancelSignal* cancel) {
  platform::HttpRequest request;
  StorageStatus status = BuildSignedGet(options, bucket, key, CurrentUnixSeconds(), &request);
  if (status.code != 0) return status;
  request.headers.insert(request.headers.end(), extraHeaders.begin(), extraHeaders.end());

  StorageReceiver storage_receiver(receiver);
  const platform::HttpResponse response =
      platform::StreamHttpRequest(request, options.limits, storage_receiver, cancel);
  const bool answered_failure = response.status != 0 && !(response.status >= 200 && response.status <= 299);
  // A failed status is the answer even when its error body was cut.
  if (response.failure != platform::HttpFailure::kNone && !answered_failure) return TransferStatus(response);
  status.code = response.status;
  status.requestId = response.Header("x-oss-request-id");
  if (answered_failure && storage_receiver.errorBodyComplete())
    ReadErrorDetails(storage_receiver.errorBody(), &status);
  return status;
}

bool InitializeStorage() { return platform::InitializeHttpClient(); }

void TeardownStorage() { platform::TeardownHttpClient(); }

}  // namespace qx
