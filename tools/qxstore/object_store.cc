/*
 * Answers GET and HEAD requests for objects kept as plain files, one folder per bucket under a
 * configured root, in the manner of S3 and OSS services. AnswerRequest drives the path:
 * ParseTarget turns host and URL into bucket and key, Authenticate checks the signature over those
 * parts, ResolveObjectPath maps the key to a file, and the opened file travels on in the
 * StoreAnswer with the offset and length to send. Each step reports a refusal as a finished XML
 * error answer and success as a default-made StoreAnswer, so callers test the result before going
 * on. ParseTarget has to run before Authenticate, because the signed text is built from what it
 * decoded. The state shared between requests is the checksum cache in ObjectMd5Base64, which a
 * mutex guards.
 */
#include "object_store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <system_error>

#include "http_date_parse.h"
#include "platform/base64.h"
#include "platform/crypto.h"
#include "platform/decimal.h"
#include "platform/split.h"
#include "storage/endpoint.h"
#include "storage/http_date.h"
#include "storage/oss_signing.h"
#include "storage/s3_signing.h"
#include "storage/signer.h"
#include "store_request.h"

namespace qx::store {

namespace fs = std::filesystem;

namespace {

// Replaces the five markup characters with entities and drops control bytes, tab and line feed
// included, since XML 1.0 forbids most of them even in escaped form.
std::string EscapeXml(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&apos;";
        break;
      default:
        // The cast matters where char is signed: without it, bytes from 0x80 up would compare as
        // negative and UTF-8 text would lose them.
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) escaped += c;
    }
  }
  return escaped;
}

}  // namespace

// Only the message, the host and the values in extra are escaped. The code, the request id and the
// names in extra go into the XML as they are, so callers must pass plain text and valid element
// names there. The extra elements come out sorted by name, because a map holds them.
StoreAnswer Error(int status, const std::string& code, const std::string& message,
                  const std::string& requestId, const std::string& host,
                  const std::map<std::string, std::string>& extra) {
  std::ostringstream xml;
  xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>\n  <Code>" << code << "</Code>\n  <Message>"
      << EscapeXml(message) << "</Message>\n  <RequestId>" << requestId << "</RequestId>\n  <HostId>"
      << EscapeXml(host) << "</HostId>\n";
  for (const auto& [name, value] : extra)
    xml << "  <" << name << ">" << EscapeXml(value) << "</" << name << ">\n";
  xml << "</Error>\n";
  StoreAnswer answer;
  answer.status = status;
  answer.errorCode = code;
  answer.contentType = "application/xml";
  answer.body = std::make_shared<const std::string>(xml.str());
  return answer;
}

namespace {

bool IsIpv4(const std::string& host) {
  int dots = 0;
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

// The Host header without its port, lower case.
std::string HostName(const std::string& header) {
  std::string host = header;
  // An IPv6 address has colons of its own, so the port is cut after the bracket: "[::1]:8080"
  // gives "[::1]". Without a closing bracket the text stays whole.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    host = close == std::string::npos ? host : host.substr(0, close + 1);
  } else if (size_t colon = host.find(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

// Gives -1 for a character that is not a hex digit; PercentDecode tests for that sign.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes and leaves '+' as a plus sign. "%2F" becomes 2 * 16 + 15 = 47, which is '/'.
// On false, *decoded holds whatever was decoded before the bad escape, so callers must not use it.
bool PercentDecode(const std::string& text, std::string* decoded) {
  decoded->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded->push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: for "%4" the size is 2 and i + 2 is 2, so the cut-off
    // escape is refused before text[i + 2] is read.
    if (i + 2 >= text.size()) return false;
    int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    decoded->push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

}  // namespace

// Checks the key as text, before it is joined to a folder path. Every segment between slashes must
// be non-empty and neither "." nor "..", so "/a", "a/", "a//b" and "a/../b" fail, while "a/..b"
// passes. ResolveObjectPath adds the check against the file system, which this one does not touch.
bool IsSafeKey(const std::string& key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  size_t start = 0;
  for (;;) {
    size_t slash = key.find('/', start);
    std::string segment = key.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

namespace {

bool SameTextImpl(const std::string& a, const std::string& b) {
  // Compared in full whatever differs first, so the time does not tell how much matched.
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  // The loop ends with the shorter text. Different lengths have already set a bit, so "ab" and
  // "abc" are unequal although the shared bytes agree.
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace

bool SameText(const std::string& a, const std::string& b) { return SameTextImpl(a, b); }

namespace {

// The result depends on the order of the fields, so EntityTag must keep its array in the same
// order or each tag changes. The arithmetic is unsigned and wraps by definition.
uint64_t Mix(uint64_t hash, uint64_t value) {
  // splitmix64's finaliser over the running hash and the next field.
  uint64_t z = hash ^ (value + 0x9E3779B97F4A7C15ull + (hash << 6) + (hash >> 2));
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

// Derives the tag from file metadata without reading the content: size, modification time to the
// nanosecond, inode and device. Two files with equal bytes therefore have different tags, and a
// file replaced by a rename gets a new one. ObjectMd5Base64 uses the tag as its cache key, so a
// change to these fields affects that cache too.
std::string EntityTag(const struct stat& info) {
  const uint64_t fields[] = {static_cast<uint64_t>(info.st_size), static_cast<uint64_t>(info.st_mtim.tv_sec),
                             static_cast<uint64_t>(info.st_mtim.tv_nsec), static_cast<uint64_t>(info.st_ino),
                             static_cast<uint64_t>(info.st_dev)};
  uint64_t high = 0x51786F626A656374ull, low = 0x746167206F662071ull;
  for (uint64_t field : fields) {
    high = Mix(high, field);
    // The second half takes in the first half's new value, which makes the two 64-bit hashes run
    // differently over the same fields.
    low = Mix(low, field ^ high);
  }
  // Two quotes, 32 hex digits and the terminating zero need 35 bytes. The quotes are part of the
  // tag, as HTTP wants, and IfMatchHolds compares them too.
  char text[40];
  std::snprintf(text, sizeof text, "\"%016llX%016llX\"", static_cast<unsigned long long>(high),
                static_cast<unsigned long long>(low));
  return text;
}

namespace {

// Opens a regular file for one answer; null for anything else. A FIFO put in its place does
// not block the open, and a symbolic link put in its place is not followed.
std::shared_ptr<const ObjectFile> OpenObject(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat info {};
  // Asks the descriptor and not the path, so type, size and tag describe the very file that will
  // be read, even if the path now names another one.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) {
    ::close(fd);
    return nullptr;
  }
  // From here the ObjectFile owns the descriptor and closes it in its destructor; the early
  // returns above have to close it themselves.
  return std::make_shared<const ObjectFile>(fd, static_cast<uint64_t>(info.st_size),
                                            static_cast<int64_t>(info.st_mtim.tv_sec), EntityTag(info));
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string Trimmed(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && IsSpace(text[begin])) ++begin;
  while (end > begin && IsSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// The non-empty elements of a comma-separated header list, without their surrounding spaces.
std::vector<std::string> ListElements(const std::string& text) {
  std::vector<std::string> elements;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    std::string element =
        Trimmed(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!element.empty()) elements.push_back(std::move(element));
    if (comma == std::string::npos) return elements;
    // A comma at the very end makes start equal to text.size(), where substr gives an empty string
    // and does not throw, so the last round simply adds nothing.
    start = comma + 1;
  }
}

// Decimal digits only; a value too large for 64 bits saturates, which keeps its meaning for a
// range (past any end).
bool ParseDigits(const std::string& text, uint64_t* value) {
  // Empty text is refused so that a missing number is not taken for 0. *value is written only on
  // success.
  if (text.empty()) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // The test comes before the multiplication, which could wrap. With result 1844674407370955161,
    // digit 5 still fits and gives exactly UINT64_MAX, while digit 6 saturates. Once saturated,
    // the value stays so for the remaining digits.
    result = result > (UINT64_MAX - digit) / 10 ? UINT64_MAX : result * 10 + digit;
  }
  *value = result;
  return true;
}

}  // namespace

// Takes ownership of fd, which must be open; size, time and tag are a snapshot from the moment of
// opening.
ObjectFile::ObjectFile(int fd, uint64_t size, int64_t modifiedSeconds, std::string etag)
    : fd_(fd), size_(size), modifiedSeconds_(modifiedSeconds), etag_(std::move(etag)) {}

ObjectFile::~ObjectFile() { ::close(fd_); }

// Returns the number of bytes read, 0 at or past the recorded size, or -1 on a read error. It may
// deliver fewer bytes than asked for, so callers loop and advance the offset. pread leaves the
// file position alone, so several readers can share one ObjectFile.
int64_t ObjectFile::ReadAt(uint64_t offset, char* buffer, size_t length) const {
  // The second test keeps the cast to a signed off_t below from turning a huge offset negative.
  if (offset >= size_ || offset > static_cast<uint64_t>(INT64_MAX)) return 0;
  for (;;) {
    const ssize_t got = ::pread(fd_, buffer, length, static_cast<off_t>(offset));
    if (got >= 0) return got;
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (errno != EINTR) return -1;
  }
}

// Compares names with exact case and returns the first match. An absent header and one with an
// empty value both give "".
std::string StoreAnswer::Header(const std::string& name) const {
  for (const auto& [header, value] : headers) {
    if (header == name) return value;
  }
  return "";
}

// Sorts a Range header into three outcomes. Text that is malformed or not supported gives kWhole,
// so the header is ignored; a well-formed range outside the object gives kUnsatisfiable; the rest
// gives kPartial. *range is written only for kPartial, so the caller must fill it with the whole
// object beforehand.
RangeKind ParseRange(const std::string& header, uint64_t size, ByteRange* range) {
  const std::string text = Trimmed(header);
  // The unit is case-insensitive; no space around '='.
  constexpr size_t kUnit = 6;
  if (text.size() < kUnit) return RangeKind::kWhole;
  for (size_t i = 0; i < kUnit; ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != "bytes="[i]) return RangeKind::kWhole;
  }
  const std::vector<std::string> specs = ListElements(text.substr(kUnit));
  // Several ranges would take a multipart answer, which the service does not give.
  if (specs.size() != 1) return RangeKind::kWhole;
  const std::string& spec = specs.front();
  const size_t dash = spec.find('-');
  // A spec without a dash, such as "bytes=5", names no range.
  if (dash == std::string::npos) return RangeKind::kWhole;
  const std::string first_text = spec.substr(0, dash), last_text = spec.substr(dash + 1);
  uint64_t first = 0, last = 0;
  if (first_text.empty()) {
    // The last S bytes; S larger than the object means all of it.
    uint64_t suffix = 0;
    if (!ParseDigits(last_text, &suffix)) return RangeKind::kWhole;
    if (suffix == 0) return RangeKind::kUnsatisfiable;
    // An empty object has no byte range to name in Content-Range: it is sent whole.
    if (size == 0) return RangeKind::kWhole;
    // With size 1000, "bytes=-200" gives length 200 and first 800. "bytes=-1500" is cut to length
    // 1000 and first 0; without the min, the subtraction would wrap.
    range->length = std::min(suffix, size);
    range->first = size - range->length;
    return RangeKind::kPartial;
  }
  if (!ParseDigits(first_text, &first)) return RangeKind::kWhole;
  if (last_text.empty()) {
    // An open end such as "bytes=500-" counts as the largest number, which the min with size - 1
    // below brings back to the last byte.
    last = UINT64_MAX;
  } else if (!ParseDigits(last_text, &last) || last < first) {
    return RangeKind::kWhole;
  }
  // An empty object always ends here, since first is at least 0, so size - 1 below cannot wrap.
  if (first >= size) return RangeKind::kUnsatisfiable;
  range->first = first;
  // Both ends are inclusive, hence the + 1. For size 1000, "bytes=900-5000" gives min(5000, 999) -
  // 900 + 1 = 100 bytes.
  range->length = std::min(last, size - 1) - first + 1;
  return RangeKind::kPartial;
}

// One matching element of the list is enough. "*" stands for any existing object, which holds
// because AnswerRequest asks only after the file is open. A header without elements matches
// nothing.
bool IfMatchHolds(const std::string& header, const std::string& etag) {
  for (const std::string& tag : ListElements(header)) {
    // Strong comparison: a weak tag (W/"...") never matches.
    if (tag == "*" || tag == etag) return true;
  }
  return false;
}

// Writes bytes outside printable ASCII as \x and two hex digits, so a line feed becomes \x0a. The
// backslash is escaped too, as \x5c; otherwise a text that literally contains "\x0a" would look
// the same as one with a line feed.
std::string Printable(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string printable;
  for (char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '\\') {
      printable += c;
    } else {
      printable += "\\x";
      printable += kHex[byte >> 4];
      printable += kHex[byte & 15];
    }
  }
  return printable;
}

namespace {

// The sub-resources a signature version 1 resource names; other query parameters are not signed.
bool IsOssSubResource(const std::string& name) {
  static const char* const kNames[] = {"acl", "partNumber", "uploadId", "uploads", "versionId"};
  for (const char* known : kNames) {
    if (name == known) return true;
  }
  return false;
}

// The query of a request target as decoded name and value pairs; false when it does not decode.
bool ParseQuery(const std::string& text, std::vector<std::pair<std::string, std::string>>* query) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    // Pairs are split before decoding, so an escaped "%26" or "%3D" stays part of a name or value.
    const std::string pair = text.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    const size_t equals = pair.find('=');
    std::string name, value;
    // Without '=', equals is npos: the first substr takes the whole pair as the name, and the
    // value stays empty. So "uploads" and "uploads=" give the same result.
    if (!PercentDecode(pair.substr(0, equals), &name) ||
        (equals != std::string::npos && !PercentDecode(pair.substr(equals + 1), &value))) {
      return false;
    }
    query->emplace_back(name, value);
  }
  return true;
}

// An untouched StoreAnswer is the sign for "go on", recognised by IsAccepted; it is not sent to
// the client.
StoreAnswer Accepted() { return StoreAnswer{}; }

// Points into the StoreConfig instead of copying the secret, so it must not outlive that config.
// The writes flag tells whether the key may change objects.
struct KeyPair {
  const std::string* id;
  const std::string* secret;
  bool writes;
};

// The configured key of an id, or null.
std::optional<KeyPair> FindKey(const StoreConfig& config, const std::string& id) {
  // An empty writeKeyId means no write key is set up, so an empty id must not match it. The write
  // key is tried first and wins if both ids are equal.
  if (!config.writeKeyId.empty() && SameText(id, config.writeKeyId))
    return KeyPair{&config.writeKeyId, &config.writeKeySecret, true};
  if (SameText(id, config.accessKeyId)) return KeyPair{&config.accessKeyId, &config.accessKeySecret, false};
  return std::nullopt;
}

// Accepts a date up to maxSkew seconds on either side of now, limits included: with 900, a
// difference of 900 passes and 901 is refused. The refusal carries both times, so a client can see
// how far its clock is off.
StoreAnswer CheckSkew(int64_t date, const std::string& dateText, int64_t now, int64_t maxSkew,
                      const std::string& requestId, const std::string& host) {
  if (date <= now + maxSkew && date >= now - maxSkew) return Accepted();
  return Error(403, "RequestTimeTooSkewed",
               "The difference between the request time and the current time is too large.", requestId, host,
               {{"RequestTime", dateText},
                {"ServerTime", FormatHttpDate(now)},
                {"MaxAllowedSkewMilliseconds", std::to_string(maxSkew * 1000)}});
}

// Returns the text that was signed on this side, so a client can compare it with its own. Both
// signature versions answer through here and use the same element name for the id.
StoreAnswer SignatureMismatch(const std::string& requestId, const std::string& host, const std::string& id,
                              const std::string& stringToSign) {
  return Error(
      403, "SignatureDoesNotMatch",
      "The request signature we calculated does not match the signature you provided. Check your key "
      "and signing method.",
      requestId, host, {{"OSSAccessKeyId", id}, {"StringToSign", stringToSign}});
}

// Header signature version 1: "OSS id:signature", dated by x-oss-date when present, else Date.
StoreAnswer AuthenticateOss(const StoreConfig& config, const StoreRequest& request, const StoreTarget& target,
                            int64_t now, const std::string& requestId, bool* writes) {
  const std::string& authorization = request.authorization;
  // The base64 signature has no colon, so the last one separates it from the id even if the id
  // contains some. "OSS id1:abc=" has its colon at 7 and gives the id "id1" from 7 - 4 = 3
  // characters.
  const size_t colon = authorization.rfind(':');
  if (colon == std::string::npos || colon < 4) {
    return Error(403, "AccessDenied", "Authorization header is invalid.", requestId, target.host);
  }
  const std::string id = authorization.substr(4, colon - 4);
  const std::string signature = authorization.substr(colon + 1);
  const std::optional<KeyPair> key = FindKey(config, id);
  if (!key) {
    return Error(403, "InvalidAccessKeyId",
                 "The OSS Access Key Id you provided does not exist in our records.", requestId, target.host,
                 {{"OSSAccessKeyId", id}});
  }
  // The same date text is checked against the clock and put into the signed string below. Using
  // different sources for the two would let a date pass that the signature does not cover.
  const auto oss_date = request.ossHeaders.find("x-oss-date");
  const std::string& date_text = oss_date != request.ossHeaders.end() ? oss_date->second : request.date;
  int64_t date = 0;
  if (!ParseHttpDate(date_text, &date)) {
    return Error(403, "AccessDenied", "OSS authentication requires a valid Date.", requestId, target.host);
  }
  if (StoreAnswer skew = CheckSkew(date, date_text, now, config.maxSkewSeconds, requestId, target.host);
      !IsAccepted(skew)) {
    return skew;
  }
  std::vector<std::pair<std::string, std::string>> sub_resources;
  for (const auto& pair : target.query) {
    if (IsOssSubResource(pair.first)) sub_resources.push_back(pair);
  }
  const std::string string_to_sign =
      StringToSign(request.method, request.contentMd5, request.contentType, date_text, request.ossHeaders,
                   OssCanonicalResource(target.bucket, target.key, sub_resources));
  // *writes is set only after the signature matches, so on each refusal it keeps the caller's
  // value.
  if (!SameText(signature, SignatureV1(*key->secret, string_to_sign)))
    return SignatureMismatch(requestId, target.host, id, string_to_sign);
  *writes = key->writes;
  return Accepted();
}

// The value of `name=` in a comma-separated SigV4 Authorization header, or "".
std::string AuthorizationField(const std::string& fields, const std::string& name) {
  // The '=' is part of the comparison, so "Signature" does not match a longer name that begins
  // with it. ListElements has already removed the spaces after the commas.
  for (const std::string& field : ListElements(fields)) {
    if (field.compare(0, name.size() + 1, name + "=") == 0) return field.substr(name.size() + 1);
  }
  return "";
}

// "YYYYMMDDTHHMMSSZ" to seconds since 1970; false when malformed.
bool ParseAmzDate(const std::string& text, int64_t* seconds) {
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return false;
  for (size_t i = 0; i < 15; ++i) {
    if (i != 8 && (text[i] < '0' || text[i] > '9')) return false;
  }
  // Through the HTTP date parser, which knows the calendar.
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  unsigned month = 0;
  // The month is checked here because it indexes kMonths; day and time of day are left to the HTTP
  // date parser.
  if (!platform::ParseDecimal(text.substr(4, 2), &month) || month < 1 || month > 12) return false;
  // The weekday is checked by the parser; any is tried.
  static const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  for (const char* day : kDays) {
    const std::string http = std::string(day) + ", " + text.substr(6, 2) + " " + kMonths[month - 1] + " " +
                             text.substr(0, 4) + " " + text.substr(9, 2) + ":" + text.substr(11, 2) + ":" +
                             text.substr(13, 2) + " GMT";
    if (ParseHttpDate(http, seconds)) return true;
  }
  return false;
}

// Signature Version 4: "AWS4-HMAC-SHA256 Credential=id/day/region/s3/aws4_request,
// SignedHeaders=..., Signature=...", dated by x-amz-date.
StoreAnswer AuthenticateSigV4(const StoreConfig& config, const StoreRequest& request,
                              const StoreTarget& target, int64_t now, const std::string& requestId,
                              bool* writes) {
  // Authenticate has already compared this prefix, so the text is long enough for substr.
  const std::string fields = request.authorization.substr(std::string("AWS4-HMAC-SHA256 ").size());
  const std::vector<std::string> credential =
      platform::SplitAt(AuthorizationField(fields, "Credential"), '/');
  const std::string signed_headers = AuthorizationField(fields, "SignedHeaders");
  const std::string signature = AuthorizationField(fields, "Signature");
  // AuthorizationField gives "" for a missing field, so missing and empty fields are refused
  // alike.
  if (credential.size() != 5 || credential[3] != "s3" || credential[4] != "aws4_request" ||
      signed_headers.empty() || signature.empty()) {
    return Error(403, "AccessDenied", "Authorization header is invalid.", requestId, target.host);
  }
  const std::optional<KeyPair> key = FindKey(config, credential[0]);
  if (!key) {
    return Error(403, "InvalidAccessKeyId",
                 "The AWS Access Key Id you provided does not exist in our records.", requestId, target.host,
                 {{"AWSAccessKeyId", credential[0]}});
  }
  const auto header = [&](const std::string& name) {
    const auto found = request.headers.find(name);
    return found == request.headers.end() ? std::string() : found->second;
  };
  const std::string amz_date = header("x-amz-date");
  int64_t date = 0;
  // The day in the credential goes into the signing key, so it must equal the first eight
  // characters of x-amz-date. The comparison also refuses a day that is not exactly eight
  // characters long.
  if (!ParseAmzDate(amz_date, &date) || amz_date.compare(0, 8, credential[1]) != 0) {
    return Error(403, "AccessDenied", "AWS authentication requires a valid x-amz-date.", requestId,
                 target.host);
  }
  if (StoreAnswer skew = CheckSkew(date, amz_date, now, config.maxSkewSeconds, requestId, target.host);
      !IsAccepted(skew)) {
    return skew;
  }
  SigV4Request canonical;
  canonical.method = request.method;
  // The decoded path is encoded anew, so it does not matter which characters the client chose to
  // escape in the URL.
  canonical.canonicalUri = SigV4UriEncode(target.path, true);
  canonical.canonicalQuery = SigV4CanonicalQuery(target.query);
  // The hash enters the signature as the header states it; no body is read here to compare with
  // it.
  canonical.payloadHash = header("x-amz-content-sha256");
  if (canonical.payloadHash.empty()) {
    return Error(400, "InvalidRequest", "Missing required header for this request: x-amz-content-sha256",
                 requestId, target.host);
  }
  bool host_signed = false;
  // Headers are added in the order SignedHeaders lists them. A listed header that the request
  // lacks is refused, not signed as an empty value.
  for (const std::string& name : platform::SplitAt(signed_headers, ';')) {
    if (request.headers.find(name) == request.headers.end()) {
      return Error(403, "AccessDenied", "A signed header is not in the request: " + name, requestId,
                   target.host);
    }
    host_signed = host_signed || name == "host";
    canonical.headers.emplace_back(name, header(name));
  }
  // In virtual-host style the Host header names the bucket, so a signature that leaves it out
  // would not be tied to one bucket.
  if (!host_signed)
    return Error(403, "AccessDenied", "The Host header must be signed.", requestId, target.host);
  const SigV4Scope scope{credential[1], credential[2], credential[3]};
  const std::string string_to_sign = SigV4StringToSign(amz_date, scope, SigV4CanonicalRequest(canonical));
  if (!SameText(signature, SigV4Signature(SigV4SigningKey(*key->secret, scope), string_to_sign)))
    return SignatureMismatch(requestId, target.host, credential[0], string_to_sign);
  *writes = key->writes;
  return Accepted();
}

}  // namespace

// Fills *target, which must be fresh because query pairs are appended, and returns either an error
// or a default answer with status 200. Bucket and key are also copied into the returned answer,
// except for the early 400 errors, which come before they are known.
StoreAnswer ParseTarget(const StoreRequest& request, const StoreConfig& config, const std::string& requestId,
                        StoreTarget* target) {
  target->host = HostName(request.host);
  const std::string& host = target->host;
  const size_t query = request.target.find('?');
  std::string& path = target->path;
  // The target is cut at the first '?' before decoding, so an escaped "%3F" stays in the path. A
  // target that does not begin with '/' is refused, which the bucket and key cuts below rely on.
  if (!PercentDecode(request.target.substr(0, query), &path) || path.empty() || path.front() != '/' ||
      (query != std::string::npos && !ParseQuery(request.target.substr(query + 1), &target->query))) {
    return Error(400, "InvalidURI", "Couldn't parse the specified URI.", requestId, host);
  }
  // Unknown parameters are refused, not ignored: otherwise a GET with "?acl" would be answered
  // with the object itself.
  for (const auto& [name, value] : target->query) {
    // The S3 clients name the operation in x-id; the multipart upload has three sub-resources.
    const bool known = name == "x-id" || (IsWriteMethod(request.method) &&
                                          (name == "uploads" || name == "uploadId" || name == "partNumber"));
    if (!known) {
      return Error(400, "InvalidArgument", "Sub-resources and query parameters are not supported.", requestId,
                   host);
    }
  }

  // Path style for an address or a bare host name, virtual-host style (bucket.host) otherwise.
  std::string& bucket = target->bucket;
  std::string& key = target->key;
  const bool path_style =
      host.empty() || host.front() == '[' || IsIpv4(host) || host.find('.') == std::string::npos;
  if (path_style) {
    // The search starts at 1 to skip the leading slash. "/photos/a/b.txt" finds the slash at 7 and
    // gives bucket "photos" and key "a/b.txt"; "/photos" gives an empty key.
    size_t slash = path.find('/', 1);
    bucket = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    key = slash == std::string::npos ? "" : path.substr(slash + 1);
  } else {
    // The host has a dot in this branch, so the first label is the bucket and the whole path after
    // its slash is the key.
    bucket = host.substr(0, host.find('.'));
    key = path.substr(1);
  }

  StoreAnswer failure;
  // The name must be checked before it is joined to the root: a bucket such as ".." would
  // otherwise lead out of it.
  if (!IsValidBucketName(bucket)) {
    failure = Error(400, "InvalidBucketName", "The specified bucket is not valid.", requestId, host,
                    {{"BucketName", bucket}});
  } else if (!fs::is_directory(config.root / bucket)) {
    failure = Error(404, "NoSuchBucket", "The specified bucket does not exist.", requestId, host,
                    {{"BucketName", bucket}});
  }
  failure.bucket = bucket;
  failure.key = key;
  return failure;
}

// Without an Authorization header, access depends on publicRead and is limited to reading. A
// header that is present must be valid even when the bucket is public; a bad signature does not
// fall back to anonymous access.
StoreAnswer Authenticate(const StoreConfig& config, const StoreRequest& request, const StoreTarget& target,
                         int64_t now, const std::string& requestId, bool needWrite) {
  const std::string& authorization = request.authorization;
  if (authorization.empty()) {
    if (config.publicRead && !needWrite) return Accepted();
    return Error(403, "AccessDenied", "You have no right to access this object because of bucket acl.",
                 requestId, target.host);
  }
  bool writes = false;
  StoreAnswer answer;
  if (authorization.compare(0, 4, "OSS ") == 0) {
    answer = AuthenticateOss(config, request, target, now, requestId, &writes);
  } else if (authorization.compare(0, 17, "AWS4-HMAC-SHA256 ") == 0) {
    answer = AuthenticateSigV4(config, request, target, now, requestId, &writes);
  } else {
    return Error(403, "AccessDenied", "Authorization header is invalid.", requestId, target.host);
  }
  // Rights are tested after the signature, so only a caller who proved to hold the key learns that
  // it may only read.
  if (IsAccepted(answer) && needWrite && !writes) {
    return Error(403, "AccessDenied", "The access key may only read.", requestId, target.host);
  }
  return answer;
}

// Checks the key as text first, then resolves links and compares real paths. The file need not
// exist: weakly_canonical accepts a missing tail, so a missing object leads to a 404 later and not
// to a refusal here. Use *file only when the result is true.
bool ResolveObjectPath(const StoreConfig& config, const StoreTarget& target, fs::path* file) {
  if (!IsSafeKey(target.key)) return false;
  // A key must stay under its bucket folder, also through symbolic links.
  std::error_code error;
  const fs::path bucket_folder = fs::canonical(config.root / target.bucket, error);
  *file = fs::weakly_canonical(config.root / target.bucket / target.key, error);
  // The trailing slash keeps a bucket "pic" from matching a sibling folder "picture", whose path
  // begins with the same letters.
  const std::string prefix = bucket_folder.string() + "/";
  return !error && file->string().compare(0, prefix.size(), prefix) == 0;
}

// Reads the whole object on the first request for a tag and answers later ones from memory. The
// lock is held only for the look-up and the store, so hashing a large file does not hold up other
// requests; two threads may compute the same value at once, which costs time but stores the same
// text.
std::string ObjectMd5Base64(const ObjectFile& object) {
  static std::mutex lock;
  static std::map<std::string, std::string> known;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (const auto found = known.find(object.etag()); found != known.end()) return found->second;
  }
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_md5(), nullptr);
  std::vector<char> buffer(64 * 1024);
  uint64_t offset = 0;
  for (;;) {
    const int64_t got = object.ReadAt(offset, buffer.data(), buffer.size());
    if (got <= 0) break;
    EVP_DigestUpdate(context, buffer.data(), static_cast<size_t>(got));
    offset += static_cast<uint64_t>(got);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  const std::string text = EncodeBase64(digest, length);
  std::lock_guard<std::mutex> hold(lock);
  if (known.size() >= 4096) known.clear();  // a bound on the memory; the next asks compute again
  known[object.etag()] = text;
  return text;
}

// Compares with exact case. ParseTarget uses it to admit the multipart parameters; AnswerRequest
// refuses these methods earlier, so on its path those parameters get a 400.
bool IsWriteMethod(const std::string& method) {
  return method == "PUT" || method == "POST" || method == "DELETE";
}

StoreAnswer AnswerRequest(const StoreConfig& config, const StoreRequest& request, int64_t now,
                          const std::string& requestId) {
  const std::string host = HostName(request.host);
  if (request.method != "GET" && request.method != "HEAD") {
    StoreAnswer refused =
        Error(405, "MethodNotAllowed", "The specified method is not allowed against this resource.",
              requestId, host);
    // HTTP requires a 405 to carry Allow. The list follows the configuration, although this
    // function itself answers only GET and HEAD.
    refused.headers.emplace_back("Allow",
                                 AcceptsWrites(config) ? "GET, HEAD, PUT, POST, DELETE" : "GET, HEAD");
    return refused;
  }
  if (request.announcesBody) {
    return Error(413, "EntityTooLarge", "This store takes no request body.", requestId, host);
  }
  StoreTarget target;
  if (StoreAnswer failure = ParseTarget(request, config, requestId, &target); failure.status != 200)
    return failure;

  // The lambda gives the many returns one exit, so bucket and key are set on every answer from it,
  // errors included.
  StoreAnswer answer = [&]() -> StoreAnswer {
    // Comes before any look at the file, so a caller without access gets the same 403 whether or
    // not the key exists.
    if (StoreAnswer refused = Authenticate(config, request, target, now, requestId, false);
        !IsAccepted(refused))
      return refused;
    const std::string& key = target.key;
    fs::path file;
    if (!ResolveObjectPath(config, target, &file)) {
      return Error(403, "AccessDenied", "The object key is not allowed.", requestId, host, {{"Key", key}});
    }
    std::error_code error;
    std::shared_ptr<const ObjectFile> object;
    // The path test can be out of date by the time of the open, so OpenObject checks again on the
    // descriptor. A folder, a missing file and a failed open all end in the same 404.
    if (fs::is_regular_file(file, error)) object = OpenObject(file);
    if (!object) {
      return Error(404, "NoSuchKey", "The specified key does not exist.", requestId, host, {{"Key", key}});
    }
    // Tested before the range, so a changed object gives 412 even when the requested range would
    // not fit it either.
    if (request.ifMatch && !IfMatchHolds(*request.ifMatch, object->etag())) {
      return Error(412, "PreconditionFailed",
                   "At least one of the pre-conditions you specified did not hold.", requestId, host,
                   {{"Condition", "If-Match"}});
    }
    const uint64_t size = object->size();
    // Starts as the whole object and changes only for a partial range, so offset and length below
    // are right in both cases.
    ByteRange range{0, size};
    const RangeKind kind =
        config.rangesSupported ? ParseRange(request.range, size, &range) : RangeKind::kWhole;
    if (kind == RangeKind::kUnsatisfiable) {
      StoreAnswer refused =
          Error(416, "InvalidRange", "The requested range cannot be satisfied.", requestId, host,
                {{"RangeRequested", request.range}, {"ActualObjectSize", std::to_string(size)}});
      refused.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return refused;
    }
    StoreAnswer found;
    found.contentType = "application/octet-stream";
    found.headers.emplace_back("ETag", object->etag());
    found.headers.emplace_back("Last-Modified", FormatHttpDate(object->modifiedSeconds()));
    if (config.rangesSupported) found.headers.emplace_back("Accept-Ranges", "bytes");
    // A HEAD tells the object's checksum, so an uploader can check what it sent.
    if (request.method == "HEAD") found.headers.emplace_back("Content-MD5", ObjectMd5Base64(*object));
    // A partial range has at least one byte, so the last position cannot wrap. First 900 and
    // length 100 of 1000 give "bytes 900-999/1000".
    if (kind == RangeKind::kPartial) {
      found.status = 206;
      found.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                      std::to_string(range.first + range.length - 1) + "/" +
                                                      std::to_string(size));
    }
    found.offset = range.first;
    found.length = range.length;
    // Moves the pointer into the answer, which then keeps the file open; object is empty
    // afterwards, so its tag, time and checksum had to be read above. No content is loaded here
    // for the body, and a HEAD gets the same offset, length and file as a GET.
    found.object = std::move(object);
    return found;
  }();
  answer.bucket = target.bucket;
  answer.key = target.key;
  return answer;
}

}  // namespace qx::store
