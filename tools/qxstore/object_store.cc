#include "object_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <system_error>

#include "http_date_parse.h"
#include "storage/endpoint.h"
#include "storage/http_date.h"
#include "storage/oss_signing.h"

namespace qx::store {
namespace {

namespace fs = std::filesystem;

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
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) escaped += c;
    }
  }
  return escaped;
}

StoreAnswer Error(int status, const std::string& code, const std::string& message,
                  const std::string& requestId, const std::string& host,
                  const std::map<std::string, std::string>& extra = {}) {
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
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    host = close == std::string::npos ? host : host.substr(0, close + 1);
  } else if (size_t colon = host.find(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool PercentDecode(const std::string& text, std::string* decoded) {
  decoded->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded->push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return false;
    int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    decoded->push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

// A key that names a file under its bucket folder: no empty, "." or ".." segments, no
// backslash or control characters.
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

bool SameText(const std::string& a, const std::string& b) {
  // Compared in full whatever differs first, so the time does not tell how much matched.
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

uint64_t Mix(uint64_t hash, uint64_t value) {
  // splitmix64's finaliser over the running hash and the next field.
  uint64_t z = hash ^ (value + 0x9E3779B97F4A7C15ull + (hash << 6) + (hash >> 2));
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A strong entity tag from what changes whenever the file is rewritten or replaced: its size,
// its modification time to the nanosecond, its inode and device. The contents are not read.
std::string EntityTag(const struct stat& info) {
  const uint64_t fields[] = {static_cast<uint64_t>(info.st_size), static_cast<uint64_t>(info.st_mtim.tv_sec),
                             static_cast<uint64_t>(info.st_mtim.tv_nsec), static_cast<uint64_t>(info.st_ino),
                             static_cast<uint64_t>(info.st_dev)};
  uint64_t high = 0x51786F626A656374ull, low = 0x746167206F662071ull;
  for (uint64_t field : fields) {
    high = Mix(high, field);
    low = Mix(low, field ^ high);
  }
  char text[40];
  std::snprintf(text, sizeof text, "\"%016llX%016llX\"", static_cast<unsigned long long>(high),
                static_cast<unsigned long long>(low));
  return text;
}

// Opens a regular file for one answer; null for anything else. A FIFO put in its place does
// not block the open, and a symbolic link put in its place is not followed.
std::shared_ptr<const ObjectFile> OpenObject(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) {
    ::close(fd);
    return nullptr;
  }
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
    start = comma + 1;
  }
}

// Decimal digits only; a value too large for 64 bits saturates, which keeps its meaning for a
// range (past any end).
bool ParseDigits(const std::string& text, uint64_t* value) {
  if (text.empty()) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    result = result > (UINT64_MAX - digit) / 10 ? UINT64_MAX : result * 10 + digit;
  }
  *value = result;
  return true;
}

}  // namespace

ObjectFile::ObjectFile(int fd, uint64_t size, int64_t modifiedSeconds, std::string etag)
    : fd_(fd), size_(size), modifiedSeconds_(modifiedSeconds), etag_(std::move(etag)) {}

ObjectFile::~ObjectFile() { ::close(fd_); }

int64_t ObjectFile::ReadAt(uint64_t offset, char* buffer, size_t length) const {
  if (offset >= size_ || offset > static_cast<uint64_t>(INT64_MAX)) return 0;
  for (;;) {
    const ssize_t got = ::pread(fd_, buffer, length, static_cast<off_t>(offset));
    if (got >= 0) return got;
    if (errno != EINTR) return -1;
  }
}

std::string StoreAnswer::Header(const std::string& name) const {
  for (const auto& [header, value] : headers) {
    if (header == name) return value;
  }
  return "";
}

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
    range->length = std::min(suffix, size);
    range->first = size - range->length;
    return RangeKind::kPartial;
  }
  if (!ParseDigits(first_text, &first)) return RangeKind::kWhole;
  if (last_text.empty()) {
    last = UINT64_MAX;
  } else if (!ParseDigits(last_text, &last) || last < first) {
    return RangeKind::kWhole;
  }
  if (first >= size) return RangeKind::kUnsatisfiable;
  range->first = first;
  range->length = std::min(last, size - 1) - first + 1;
  return RangeKind::kPartial;
}

bool IfMatchHolds(const std::string& header, const std::string& etag) {
  for (const std::string& tag : ListElements(header)) {
    // Strong comparison: a weak tag (W/"...") never matches.
    if (tag == "*" || tag == etag) return true;
  }
  return false;
}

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

StoreAnswer AnswerRequest(const StoreConfig& config, const StoreRequest& request, int64_t now,
                          const std::string& requestId) {
  const std::string host = HostName(request.host);
  if (request.method != "GET" && request.method != "HEAD") {
    StoreAnswer refused =
        Error(405, "MethodNotAllowed", "The specified method is not allowed against this resource.",
              requestId, host);
    refused.headers.emplace_back("Allow", "GET, HEAD");
    return refused;
  }
  if (request.announcesBody) {
    return Error(413, "EntityTooLarge", "This store takes no request body.", requestId, host);
  }
  const size_t query = request.target.find('?');
  std::string path;
  if (!PercentDecode(request.target.substr(0, query), &path) || path.empty() || path.front() != '/') {
    return Error(400, "InvalidURI", "Couldn't parse the specified URI.", requestId, host);
  }
  if (query != std::string::npos && query + 1 < request.target.size()) {
    return Error(400, "InvalidArgument", "Sub-resources and query parameters are not supported.", requestId,
                 host);
  }

  // Path style for an address or a bare host name, virtual-host style (bucket.host) otherwise.
  std::string bucket, key;
  const bool path_style =
      host.empty() || host.front() == '[' || IsIpv4(host) || host.find('.') == std::string::npos;
  if (path_style) {
    size_t slash = path.find('/', 1);
    bucket = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    key = slash == std::string::npos ? "" : path.substr(slash + 1);
  } else {
    bucket = host.substr(0, host.find('.'));
    key = path.substr(1);
  }

  StoreAnswer failure;
  if (!IsValidBucketName(bucket)) {
    failure = Error(400, "InvalidBucketName", "The specified bucket is not valid.", requestId, host,
                    {{"BucketName", bucket}});
  } else if (!fs::is_directory(config.root / bucket)) {
    failure = Error(404, "NoSuchBucket", "The specified bucket does not exist.", requestId, host,
                    {{"BucketName", bucket}});
  }
  if (failure.status != 200) {
    failure.bucket = bucket;
    failure.key = key;
    return failure;
  }

  StoreAnswer answer = [&]() -> StoreAnswer {
    const std::string& authorization = request.authorization;
    if (authorization.empty()) {
      return Error(403, "AccessDenied", "You have no right to access this object because of bucket acl.",
                   requestId, host);
    }
    const size_t colon = authorization.rfind(':');
    if (authorization.compare(0, 4, "OSS ") != 0 || colon == std::string::npos || colon < 4) {
      return Error(403, "AccessDenied", "Authorization header is invalid.", requestId, host);
    }
    const std::string id = authorization.substr(4, colon - 4);
    const std::string signature = authorization.substr(colon + 1);
    if (!SameText(id, config.accessKeyId)) {
      return Error(403, "InvalidAccessKeyId",
                   "The OSS Access Key Id you provided does not exist in our records.", requestId, host,
                   {{"OSSAccessKeyId", id}});
    }
    int64_t date = 0;
    if (!ParseHttpDate(request.date, &date)) {
      return Error(403, "AccessDenied", "OSS authentication requires a valid Date.", requestId, host);
    }
    if (date > now + config.maxSkewSeconds || date < now - config.maxSkewSeconds) {
      return Error(403, "RequestTimeTooSkewed",
                   "The difference between the request time and the current time is too large.", requestId,
                   host,
                   {{"RequestTime", request.date},
                    {"ServerTime", FormatHttpDate(now)},
                    {"MaxAllowedSkewMilliseconds", "900000"}});
    }
    const std::string string_to_sign =
        StringToSign(request.method, request.contentMd5, request.contentType, request.date,
                     request.ossHeaders, "/" + bucket + "/" + key);
    if (!SameText(signature, SignatureV1(config.accessKeySecret, string_to_sign))) {
      return Error(
          403, "SignatureDoesNotMatch",
          "The request signature we calculated does not match the signature you provided. Check your key "
          "and signing method.",
          requestId, host, {{"OSSAccessKeyId", id}, {"StringToSign", string_to_sign}});
    }
    if (!IsSafeKey(key)) {
      return Error(403, "AccessDenied", "The object key is not allowed.", requestId, host, {{"Key", key}});
    }
    // A key must stay under its bucket folder, also through symbolic links.
    std::error_code error;
    const fs::path bucket_folder = fs::canonical(config.root / bucket, error);
    const fs::path file = fs::weakly_canonical(config.root / bucket / key, error);
    const std::string prefix = bucket_folder.string() + "/";
    if (error || file.string().compare(0, prefix.size(), prefix) != 0) {
      return Error(403, "AccessDenied", "The object key is not allowed.", requestId, host, {{"Key", key}});
    }
    std::shared_ptr<const ObjectFile> object;
    if (fs::is_regular_file(file, error)) object = OpenObject(file);
    if (!object) {
      return Error(404, "NoSuchKey", "The specified key does not exist.", requestId, host, {{"Key", key}});
    }
    if (request.ifMatch && !IfMatchHolds(*request.ifMatch, object->etag())) {
      return Error(412, "PreconditionFailed",
                   "At least one of the pre-conditions you specified did not hold.", requestId, host,
                   {{"Condition", "If-Match"}});
    }
    const uint64_t size = object->size();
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
    if (kind == RangeKind::kPartial) {
      found.status = 206;
      found.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                      std::to_string(range.first + range.length - 1) + "/" +
                                                      std::to_string(size));
    }
    found.offset = range.first;
    found.length = range.length;
    found.object = std::move(object);
    return found;
  }();
  answer.bucket = bucket;
  answer.key = key;
  return answer;
}

}  // namespace qx::store
