// The answers of the local object store: a signed GET or HEAD of DIR/BUCKET/KEY (OSS signature
// version 1 with Date or x-oss-date, or S3 Signature Version 4), with the service's error codes
// and XML error bodies, one byte range and If-Match; and, when a write key is configured, the
// authenticated PUT of an object and the multipart upload (initiate, part, complete, abort),
// written atomically into the folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qx::store {

struct StoreConfig {
  std::filesystem::path root;
  std::string accessKeyId;  // the read key: GET and HEAD
  std::string accessKeySecret;
  // The write key: GET, HEAD, PUT, POST (multipart) and DELETE. Empty: a read-only store, which
  // answers every other method 405.
  std::string writeKeyId;
  std::string writeKeySecret;
  uint64_t maxObjectBytes = uint64_t{5} << 30;
  // GET and HEAD without any Authorization are served (a public-read bucket, or the origin of a
  // CDN); a signed request is still checked.
  bool publicRead = false;  // the largest object or part a PUT may write
  int64_t maxSkewSeconds = 15 * 60;
  // False: a store without ranges, which answers every Range header with the whole object.
  bool rangesSupported = true;
};

struct StoreRequest {
  std::string method;
  std::string host;    // the Host header
  std::string target;  // path and query as sent
  std::string date;
  std::string authorization;
  std::string contentMd5;
  std::string contentType;
  std::map<std::string, std::string> ossHeaders;  // lower-case x-oss-* names
  // Every header, names in lower case, for the headers a SigV4 signature names.
  std::map<std::string, std::string> headers;
  std::string range;                   // the Range header; empty when absent
  std::optional<std::string> ifMatch;  // the If-Match header, when present
  bool announcesBody = false;          // a Content-Length other than 0 or a Transfer-Encoding: refused
};

// An object file opened for one answer. Its bytes, size and ETag stay those of the file that was
// opened, even when the path is replaced by another file while the answer is sent.
class ObjectFile {
 public:
  ObjectFile(int fd, uint64_t size, int64_t modifiedSeconds, std::string etag);
  ~ObjectFile();
  ObjectFile(const ObjectFile&) = delete;
  ObjectFile& operator=(const ObjectFile&) = delete;

  uint64_t size() const { return size_; }
  int64_t modifiedSeconds() const { return modifiedSeconds_; }
  const std::string& etag() const { return etag_; }  // quoted

  // Reads up to `length` bytes at `offset`: the count read, 0 past the end, -1 on an error.
  int64_t ReadAt(uint64_t offset, char* buffer, size_t length) const;

 private:
  int fd_;
  uint64_t size_;
  int64_t modifiedSeconds_;
  std::string etag_;
};

struct StoreAnswer {
  int status = 200;
  std::string errorCode;  // empty on success
  std::string contentType;
  // The XML error body of a refusal; null when an object is served.
  std::shared_ptr<const std::string> body;
  // The object served (200 or 206), open for the life of the answer: the body is its `length`
  // bytes from `offset`.
  std::shared_ptr<const ObjectFile> object;
  uint64_t offset = 0;
  uint64_t length = 0;
  // Headers that describe the object or the range (ETag, Last-Modified, Accept-Ranges,
  // Content-Range), in the order they are sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string bucket;
  std::string key;

  // The value of one of `headers`, or "" when absent.
  std::string Header(const std::string& name) const;
  // The length of the body to send.
  uint64_t BodySize() const { return object ? length : body ? body->size() : 0; }
};

// Whether the store takes writes (a write key is configured).
inline bool AcceptsWrites(const StoreConfig& config) { return !config.writeKeyId.empty(); }

// The methods of a write: PUT, POST and DELETE.
bool IsWriteMethod(const std::string& method);

// The body of a write, handed to `sink` piece by piece; false when it could not be read whole or
// `sink` refused a piece.
using BodyReader = std::function<bool(const std::function<bool(const char*, size_t)>& sink)>;

// Answers one write (IsWriteMethod) at the time `now`: authenticated with the write key before
// any of the body is read; objects and parts written to a temporary file, checked (size limit,
// Content-MD5, the SigV4 payload hash) and renamed into place.
StoreAnswer AnswerWrite(const StoreConfig& config, const StoreRequest& request, int64_t now,
                        const std::string& requestId, const BodyReader& body);

// Answers one request at the time (GET, or HEAD with the same headers and no body; any other
// method 405, any request body 413) `now` (seconds since 1970) with request id `requestId`.
StoreAnswer AnswerRequest(const StoreConfig& config, const StoreRequest& request, int64_t now,
                          const std::string& requestId);

// What a Range header asks of an object of a given size.
enum class RangeKind {
  kWhole,          // no header, a malformed one or several ranges: the whole object, 200
  kPartial,        // one satisfiable range: 206
  kUnsatisfiable,  // one range that starts at or past the end: 416
};

struct ByteRange {
  uint64_t first = 0;
  uint64_t length = 0;
};

// Reads a Range header ("bytes=N-", "bytes=N-M", "bytes=-S") against an object of `size` bytes;
// `range` is set for kPartial.
RangeKind ParseRange(const std::string& header, uint64_t size, ByteRange* range);

// True when an If-Match header (a comma-separated list of quoted entity tags, or "*") holds for
// an existing object with the strong entity tag `etag`.
bool IfMatchHolds(const std::string& header, const std::string& etag);

// Replaces control characters and non-ASCII bytes by \xNN, for log lines.
std::string Printable(const std::string& text);

}  // namespace qx::store
