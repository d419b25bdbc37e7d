#include "object_store.h"

#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "package/storage_client.h"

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

// Reads the whole object in one piece: its size is known, so there is one allocation and one
// read instead of a copy byte by byte.
bool ReadFile(const fs::path& path, std::string* contents) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error) return false;
  contents->resize(static_cast<size_t>(size));
  in.read(contents->data(), static_cast<std::streamsize>(size));
  // A file that changed size while read is not served half.
  return in.gcount() == static_cast<std::streamsize>(size) && in.peek() == std::char_traits<char>::eof();
}

}  // namespace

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
  if (request.method != "GET") {
    return Error(405, "MethodNotAllowed", "The specified method is not allowed against this resource.",
                 requestId, host);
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
    auto contents = std::make_shared<std::string>();
    if (!fs::is_regular_file(file, error) || !ReadFile(file, contents.get())) {
      return Error(404, "NoSuchKey", "The specified key does not exist.", requestId, host, {{"Key", key}});
    }
    StoreAnswer found;
    found.contentType = "application/octet-stream";
    found.body = std::move(contents);
    return found;
  }();
  answer.bucket = bucket;
  answer.key = key;
  return answer;
}

}  // namespace qx::store
