/*
 * Copies a folder of release objects into storage buckets and confirms each by reading its headers
 * back. RunUpload checks the options, lists the files, then puts the plain objects before the
 * signatures. Uploader::Put skips an object whose size and checksum already match; otherwise it
 * sends the bytes whole or in parts and asks HEAD again afterwards. Requests go through Send,
 * which turns whatever happens into an Answer. Multipart progress is kept in a PartRecord on disk,
 * so a later run can go on with the same upload id.
 */
#include "upload.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/base64.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/http_client.h"
#include "progress_bar.h"
#include "storage/client.h"
#include "storage/endpoint.h"
#include "storage/error_body.h"

namespace qx::tools {
namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<uint8_t>;

constexpr size_t kMaxAnswerBody = 64 * 1024;
// The stores take at most 10000 parts; the smallest part but the last is 100 KiB (OSS) or 5 MiB
// (S3), which the part size option leaves to the publisher.
constexpr uint64_t kMaxParts = 10000;
constexpr uint64_t kMinPartBytes = 100 * 1024;
constexpr const char* kObjectType = "application/octet-stream";
constexpr const char* kXmlType = "application/xml";

// Kept as raw bytes because two encodings are needed: hex to compare with ETags, Base64 for
// Content-MD5.
struct Md5 {
  uint8_t bytes[16];
};

Md5 ComputeMd5(const uint8_t* data, size_t size) {
  Md5 digest{};
  unsigned int length = 0;
  EVP_Digest(data, size, digest.bytes, &length, EVP_md5(), nullptr);
  return digest;
}

// Writes lower case, as PlainTag does, so a digest and an ETag compare as plain strings. The byte
// 0xA7 gives "a7".
std::string Hex(const uint8_t* data, size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text.push_back(kHex[data[i] >> 4]);
    text.push_back(kHex[data[i] & 15]);
  }
  return text;
}

// An ETag without its quotes, lower case, for comparison.
std::string PlainTag(std::string tag) {
  tag.erase(std::remove(tag.begin(), tag.end(), '"'), tag.end());
  // Taking unsigned char keeps tolower defined for bytes above 0x7F.
  std::transform(tag.begin(), tag.end(), tag.begin(), [](unsigned char c) { return std::tolower(c); });
  return tag;
}

// The result of one request. Either sent is false and failure says why, or sent is true and the
// rest holds what the store answered. An HTTP error therefore counts as sent, but not as Ok.
struct Answer {
  bool sent = false;  // an answer came
  std::string failure;
  long status = 0;
  platform::HttpHeaders headers;
  std::string body;

  bool Ok() const { return sent && status >= 200 && status <= 299; }
  std::string Header(const std::string& name) const { return platform::FindHeader(headers, name); }
  // What went wrong, with the store's error code and message when it sent them.
  std::string Describe() const {
    if (!sent) return failure;
    std::string text = "HTTP " + std::to_string(status);
    std::map<std::string, std::string> fields;
    // operator[] gives an empty string for a field the body lacks, so a partial error body can
    // still be printed.
    if (ParseErrorBody(body, &fields)) text += " " + fields["Code"] + ": " + fields["Message"];
    const std::string id =
        Header("x-oss-request-id").empty() ? Header("x-amz-request-id") : Header("x-oss-request-id");
    if (!id.empty()) text += " (request id " + id + ")";
    return text;
  }
};

// One object to put.
struct Item {
  std::string bucket;
  std::string key;
  fs::path file;
  uint64_t size = 0;
};

// Declared early because SendParts takes one by reference, while the class is defined further
// down.
class PartRecord;

// Put is the one way in. It asks Head, then calls PutWhole or PutInParts; the latter drives
// SendParts and Complete, which set restart when the store no longer knows the upload id.
class Uploader {
 public:
  Uploader(const UploadOptions& options, std::string secret)
      : options_(options), secret_(std::move(secret)) {}

  // Puts one object unless it is in place already; checks it afterwards.
  bool Put(const Item& item, std::string* error);

 private:
  StorageOptions StoreFor(const std::string& bucket) const;
  Answer Send(const std::string& bucket, const StorageRequest& what, const uint8_t* body, size_t size,
              ProgressBar* bar, uint64_t doneBefore, uint64_t total);
  bool Head(const Item& item, int64_t* size, std::string* etag, std::string* contentMd5);
  bool PutWhole(const Item& item, const Bytes& data, std::string* etag, std::string* error);
  bool PutInParts(const Item& item, const Bytes& data, std::string* etag, std::string* error);
  // done comes in with the parts already taken and leaves with those sent now added; restart is
  // written only on failure.
  bool SendParts(const Item& item, const Bytes& data, const std::string& uploadId, const PartRecord& record,
                 std::map<uint64_t, std::string>* done, bool* restart, std::string* error);
  bool Complete(const Item& item, const std::string& uploadId, const std::map<uint64_t, std::string>& done,
                bool* restart, std::string* etag, std::string* error);

  // A reference, not a copy: the options must outlive the Uploader, as they do in RunUpload.
  const UploadOptions& options_;
  std::string secret_;
};

size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<Answer*>(user);
  const size_t bytes = size * count;
  if (answer->body.size() + bytes <= kMaxAnswerBody) answer->body.append(data, bytes);
  // Returning less than was given would make curl abort the transfer, so a chunk that was not kept
  // still counts as taken.
  return bytes;
}

size_t CollectHeader(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<Answer*>(user);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.compare(0, 5, "HTTP/") == 0) answer->headers.clear();  // a new answer (after 100 Continue)
  const size_t colon = line.find(':');
  // The status line and the blank line that ends the headers normally have no colon and drop out
  // here. The cap bounds the list however many headers the store sends. Quotes around an ETag stay
  // in the value until PlainTag removes them.
  if (colon != std::string::npos && answer->headers.size() < 100) {
    size_t value = colon + 1;
    while (value < line.size() && line[value] == ' ') ++value;
    answer->headers.emplace_back(line.substr(0, colon), line.substr(value));
  }
  return size * count;
}

// The read position in one PUT body. Send fills it by position, so the order of the fields
// matters. The bytes are borrowed and must last until the transfer is over.
struct Outgoing {
  const uint8_t* data;
  size_t size;
  size_t sent = 0;
  ProgressBar* bar;
  uint64_t doneBefore;
  uint64_t total;
};

size_t ReadBody(char* buffer, size_t size, size_t count, void* user) {
  auto* out = static_cast<Outgoing*>(user);
  // Once the whole body has been sent the piece is 0, which curl takes as the end.
  const size_t piece = std::min(size * count, out->size - out->sent);
  std::copy(out->data + out->sent, out->data + out->sent + piece, buffer);
  out->sent += piece;
  // The bar covers the object, not the request: for part 2 of 20 MiB in 8 MiB parts, doneBefore is
  // 8 MiB and the bar runs from 8 to 16 of 20.
  if (out->bar != nullptr) out->bar->Update(static_cast<size_t>(out->doneBefore + out->sent), out->total);
  return piece;
}

StorageOptions Uploader::StoreFor(const std::string& bucket) const {
  StorageOptions store;
  store.provider = options_.provider;
  store.region = options_.region;
  // A bucket listed in endpointFor uses its own endpoint and the others fall back to the shared
  // one; provider, region and key are the same for all.
  const auto own = options_.endpointFor.find(bucket);
  store.endpoint = own == options_.endpointFor.end() ? options_.endpoint : own->second;
  store.accessKeyId = options_.accessKeyId;
  store.accessKeySecret = secret_;
  return store;
}

// Makes one blocking request on a fresh curl handle. Failures before or during the transfer come
// back in failure with sent false, so callers need only test Ok(). The body must stay valid
// throughout, because neither ReadBody's source nor CURLOPT_POSTFIELDS is copied.
Answer Uploader::Send(const std::string& bucket, const StorageRequest& what, const uint8_t* body, size_t size,
                      ProgressBar* bar, uint64_t doneBefore, uint64_t total) {
  Answer answer;
  platform::HttpRequest request;
  const platform::Status built =
      BuildStorageRequest(StoreFor(bucket), what, platform::UnixSeconds(), &request);
  if (!built.ok()) {
    answer.failure = "cannot build the request: " + built.message();
    return answer;
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    answer.failure = "cannot start a transfer";
    return answer;
  }
  curl_slist* headers = nullptr;
  // curl_slist_append copies the text, so the temporary string may go, but the list itself must
  // live until the transfer is over.
  for (const auto& [name, value] : request.headers)
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  // No 100-continue round trip, and no Content-Type of curl's own beside the signed one.
  headers = curl_slist_append(headers, "Expect:");
  // A name with nothing after its colon makes curl leave that header out; a POST would otherwise
  // get a form content type.
  if (what.contentType.empty()) headers = curl_slist_append(headers, "Content-Type:");
  Outgoing outgoing{body, size, 0, bar, doneBefore, total};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  // The transfer as a whole has no time limit, since a large object may take long. Instead curl
  // gives up when the speed stays below 1 byte per second for timeoutSeconds.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.timeoutSeconds));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
  if (what.method == "HEAD") {
    // Without this curl would wait for the body that Content-Length announces, which an answer to
    // HEAD does not carry.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (what.method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadBody);
    curl_easy_setopt(curl, CURLOPT_READDATA, &outgoing);
    // Knowing the length beforehand lets curl send Content-Length instead of a chunked body.
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  } else if (what.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(body));
    // The explicit size matters for the POST that starts a multipart upload: its body is null, and
    // size 0 tells curl to send an empty one rather than read it from a callback.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, what.method.c_str());
  }
  const CURLcode code = curl_easy_perform(curl);
  // CURLE_OK means that an answer came, not that it was a 2xx. A 404 arrives here with its body,
  // which Describe and IsNoSuchUpload then read.
  if (code == CURLE_OK) {
    answer.sent = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  } else {
    answer.failure = curl_easy_strerror(code);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

// The object's size, ETag and Content-MD5 (where the store tells it) in the bucket; false when it is not
// there (or cannot be asked).
bool Uploader::Head(const Item& item, int64_t* size, std::string* etag, std::string* contentMd5) {
  StorageRequest head;
  head.method = "HEAD";
  head.bucket = item.bucket;
  head.key = item.key;
  const Answer answer = Send(item.bucket, head, nullptr, 0, nullptr, 0, 0);
  // A missing object and a failed connection look alike to the caller: before an upload both lead
  // Put to send the object, after it both count as not confirmed. The outputs are left untouched.
  if (!answer.Ok()) return false;
  *size = platform::ParseContentLength(answer.Header("Content-Length"));
  *etag = PlainTag(answer.Header("ETag"));
  *contentMd5 = answer.Header("Content-MD5");
  return true;
}

// Serves objects of up to partBytes, empty ones included. The ETag it hands back may be no MD5 at
// all; Put uses it only as a last resort.
bool Uploader::PutWhole(const Item& item, const Bytes& data, std::string* etag, std::string* error) {
  StorageRequest put;
  put.method = "PUT";
  put.bucket = item.bucket;
  put.key = item.key;
  put.contentType = kObjectType;
  const Md5 md5 = ComputeMd5(data.data(), data.size());
  // Content-MD5 lets the store refuse a body damaged on the way. It is the Base64 of the 16 raw
  // bytes, 24 characters, not of the hex text.
  put.contentMd5 = EncodeBase64(md5.bytes, sizeof md5.bytes);
  ProgressBar bar(item.bucket + "/" + item.key, options_.showProgress);
  const Answer answer = Send(item.bucket, put, data.data(), data.size(), &bar, 0, data.size());
  if (!answer.Ok()) {
    *error = "PUT " + item.bucket + "/" + item.key + ": " + answer.Describe();
    return false;
  }
  *etag = PlainTag(answer.Header("ETag"));
  return true;
}

// The text of an XML element in a small answer, or "".
std::string XmlElement(const std::string& body, const std::string& name) {
  // The first element with exactly this opening tag wins; one with attributes is not matched. An
  // absent or unclosed element gives the same "" as an empty one. For UploadId the opening tag is
  // 10 characters long, so if the body starts with it and the value is ab, end is 12 and 2
  // characters are returned.
  const std::string open = "<" + name + ">", close = "</" + name + ">";
  const size_t start = body.find(open);
  if (start == std::string::npos) return "";
  const size_t end = body.find(close, start + open.size());
  return end == std::string::npos ? "" : body.substr(start + open.size(), end - start - open.size());
}

// Where a multipart upload under way is remembered between runs: its upload id, the part size
// and the object's MD5 (so a changed object starts over), and each part the store took. Kept
// beside the bucket folders, under a name no bucket can have.
class PartRecord {
 public:
  // Does not touch the disk. The header line, such as "upload 8388608 " followed by the MD5 in
  // hex, ties the record to one content and one part size, so a change to either makes Load refuse
  // it.
  PartRecord(const UploadOptions& options, const Item& item, const std::string& objectMd5)
      : path_(fs::path(options.folder) / ".qxpack-upload" / item.bucket / (item.key + ".parts")),
        header_("upload " + std::to_string(options.partBytes) + " " + objectMd5) {}

  // The upload id and the parts done of an earlier run for the same object, if any.
  bool Load(std::string* uploadId, std::map<uint64_t, std::string>* done) const {
    std::ifstream in(path_);
    std::string header, id;
    // A missing file fails the first getline, so it needs no test of its own. The outputs are
    // written only after both leading lines have been accepted.
    if (!std::getline(in, header) || header != header_ || !std::getline(in, id) || id.empty()) return false;
    uint64_t number = 0;
    std::string md5;
    while (in >> number >> md5) (*done)[number] = md5;
    *uploadId = id;
    return true;
  }
  void Start(const std::string& uploadId) const {
    std::error_code made;
    fs::create_directories(path_.parent_path(), made);
    // Truncating drops the parts of an earlier upload, which do not exist under the new id. A
    // record that cannot be written costs only the chance to resume.
    std::ofstream out(path_, std::ios::trunc);
    out << header_ << "\n" << uploadId << "\n";
  }
  void Done(uint64_t number, const std::string& md5) const {
    // Opened and closed for each part, so the line has reached the system before the next part
    // starts and outlives a killed process.
    std::ofstream out(path_, std::ios::app);
    out << number << " " << md5 << "\n";
  }
  void Forget() const {
    std::error_code removed;
    fs::remove(path_, removed);
  }

 private:
  fs::path path_;
  std::string header_;
};

// An upload the store no longer knows (completed, aborted or expired): start over.
bool IsNoSuchUpload(const Answer& answer) {
  std::map<std::string, std::string> fields;
  // The status alone is not enough: a missing bucket is a 404 too, and a new upload would not cure
  // that.
  return answer.status == 404 && ParseErrorBody(answer.body, &fields) && fields["Code"] == "NoSuchUpload";
}

bool Uploader::PutInParts(const Item& item, const Bytes& data, std::string* etag, std::string* error) {
  const std::string where = item.bucket + "/" + item.key;
  const Md5 whole = ComputeMd5(data.data(), data.size());
  const PartRecord record(options_, item, Hex(whole.bytes, sizeof whole.bytes));
  std::string upload_id;
  std::map<uint64_t, std::string> done;
  // The first pass resumes a recorded upload if there is one. The second is reached only through
  // restart and always begins a new upload; if that one fails as well, the function returns false
  // with the latest error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0 || !record.Load(&upload_id, &done)) {
      // Parts sent under the lost id must be neither skipped nor listed under the new one.
      done.clear();
      StorageRequest initiate;
      initiate.method = "POST";
      initiate.bucket = item.bucket;
      initiate.key = item.key;
      // The bare uploads query makes a POST on the key start a multipart upload. The answer
      // carries the id that the part and completion requests must name.
      initiate.query = {{"uploads", ""}};
      initiate.contentType = kObjectType;
      const Answer answer = Send(item.bucket, initiate, nullptr, 0, nullptr, 0, 0);
      upload_id = XmlElement(answer.body, "UploadId");
      // A successful answer without an id is a failure too, since no part could be sent under it.
      if (!answer.Ok() || upload_id.empty()) {
        *error = "starting the multipart upload of " + where + ": " + answer.Describe();
        return false;
      }
      record.Start(upload_id);
    } else {
      std::printf("resuming %s: %zu parts sent before\n", where.c_str(), done.size());
    }
    bool restart = false;
    // Complete runs only after SendParts has confirmed every part. The record goes once the object
    // is complete, because the id is then spent.
    if (SendParts(item, data, upload_id, record, &done, &restart, error) &&
        Complete(item, upload_id, done, &restart, etag, error)) {
      record.Forget();
      return true;
    }
    if (!restart) return false;  // the record stays: the next run resumes
    record.Forget();
  }
  return false;
}

bool Uploader::SendParts(const Item& item, const Bytes& data, const std::string& uploadId,
                         const PartRecord& record, std::map<uint64_t, std::string>* done, bool* restart,
                         std::string* error) {
  const std::string where = item.bucket + "/" + item.key;
  ProgressBar bar(where, options_.showProgress);
  // Rounds up: 20 MiB in 8 MiB parts gives 3, at offsets 0, 8 and 16 MiB, the last one 4 MiB long.
  // Part numbers start at 1.
  const uint64_t parts = (data.size() + options_.partBytes - 1) / options_.partBytes;
  for (uint64_t part = 1; part <= parts; ++part) {
    const uint64_t offset = (part - 1) * options_.partBytes;
    const size_t size = static_cast<size_t>(std::min<uint64_t>(options_.partBytes, data.size() - offset));
    const Md5 md5 = ComputeMd5(data.data() + offset, size);
    const std::string md5_hex = Hex(md5.bytes, sizeof md5.bytes);
    // The part is hashed even when it is on record, and skipped only if the recorded MD5 equals
    // that of the bytes at hand; otherwise it is sent again and replaces the entry.
    if (done->count(part) != 0 && done->at(part) == md5_hex) continue;
    StorageRequest put;
    put.method = "PUT";
    put.bucket = item.bucket;
    put.key = item.key;
    put.query = {{"partNumber", std::to_string(part)}, {"uploadId", uploadId}};
    put.contentType = kObjectType;
    put.contentMd5 = EncodeBase64(md5.bytes, sizeof md5.bytes);
    const Answer answer = Send(item.bucket, put, data.data() + offset, size, &bar, offset, data.size());
    // Relies on the store answering a part with its MD5 as the ETag. A mismatch ends this run
    // without a restart, because IsNoSuchUpload needs a 404.
    if (!answer.Ok() || PlainTag(answer.Header("ETag")) != md5_hex) {
      *restart = IsNoSuchUpload(answer);
      *error = "part " + std::to_string(part) + " of " + where + ": " +
               (answer.Ok() ? "the store's ETag is not the part's MD5" : answer.Describe());
      return false;
    }
    // Recorded only after the ETag has been compared, so a resumed run skips just what the store
    // has acknowledged.
    record.Done(part, md5_hex);
    (*done)[part] = md5_hex;
  }
  return true;
}

bool Uploader::Complete(const Item& item, const std::string& uploadId,
                        const std::map<uint64_t, std::string>& done, bool* restart, std::string* etag,
                        std::string* error) {
  std::string complete = "<CompleteMultipartUpload>";
  // std::map iterates by key, which gives the ascending part numbers the store requires. The MD5
  // can be sent as the ETag because SendParts found the two equal.
  for (const auto& [number, md5] : done) {
    complete +=
        "<Part><PartNumber>" + std::to_string(number) + "</PartNumber><ETag>\"" + md5 + "\"</ETag></Part>";
  }
  complete += "</CompleteMultipartUpload>";
  StorageRequest finish;
  finish.method = "POST";
  finish.bucket = item.bucket;
  finish.key = item.key;
  finish.query = {{"uploadId", uploadId}};
  finish.contentType = kXmlType;
  const Bytes body(complete.begin(), complete.end());
  const Answer answer = Send(item.bucket, finish, body.data(), body.size(), nullptr, 0, 0);
  // S3 can answer 200 and still report an error in the body, as it may begin its answer before the
  // parts are joined. A Code element reveals that case.
  if (!answer.Ok() || !XmlElement(answer.body, "Code").empty()) {
    *restart = IsNoSuchUpload(answer);
    *error = "completing the multipart upload of " + item.bucket + "/" + item.key + ": " + answer.Describe();
    return false;
  }
  *etag = PlainTag(XmlElement(answer.body, "ETag"));
  return true;
}

// The ETags a store gives the object: the MD5 of the whole, and, when it goes in parts, the MD5
// of the parts' MD5s with the count of parts.
std::vector<std::string> ExpectedTags(const Bytes& data, uint64_t partBytes) {
  const Md5 whole = ComputeMd5(data.data(), data.size());
  std::vector<std::string> tags = {Hex(whole.bytes, sizeof whole.bytes)};
  // The same test by which Put chooses parts, so an object of exactly partBytes has only the plain
  // tag. One uploaded in parts of another size can carry a tag not listed here, and then only
  // Content-MD5 identifies it.
  if (data.size() > partBytes) {
    Bytes digests;
    uint64_t parts = 0;
    for (uint64_t offset = 0; offset < data.size(); offset += partBytes, ++parts) {
      const Md5 part = ComputeMd5(data.data() + offset,
                                  static_cast<size_t>(std::min<uint64_t>(partBytes, data.size() - offset)));
      // The raw digests are joined, not their hex. Three parts give 48 bytes, and the tag is the
      // MD5 of those in hex followed by "-3".
      digests.insert(digests.end(), part.bytes, part.bytes + sizeof part.bytes);
    }
    const Md5 combined = ComputeMd5(digests.data(), digests.size());
    tags.push_back(Hex(combined.bytes, sizeof combined.bytes) + "-" + std::to_string(parts));
  }
  return tags;
}

bool Uploader::Put(const Item& item, std::string* error) {
  const std::string where = item.bucket + "/" + item.key;
  Bytes data;
  // The object is read into memory once, so the bytes hashed, sent and compared are the same even
  // if the file changes meanwhile.
  const platform::Status read = platform::DefaultFileSystem()->ReadFile(item.file.string(), &data);
  if (!read.ok()) {
    *error = "cannot read " + item.file.string() + ": " + read.message();
    return false;
  }
  const std::vector<std::string> tags = ExpectedTags(data, options_.partBytes);
  const Md5 whole = ComputeMd5(data.data(), data.size());
  const std::string whole_base64 = EncodeBase64(whole.bytes, sizeof whole.bytes);
  // The same size, and a checksum of the same bytes: an ETag that is an MD5 of them, or the
  // Content-MD5 the store tells.
  auto holds_these_bytes = [&](int64_t size, const std::string& etag, const std::string& md5) {
    return size == static_cast<int64_t>(data.size()) &&
           (std::find(tags.begin(), tags.end(), etag) != tags.end() || md5 == whole_base64);
  };
  // No real object has size -1, so a value that Head did not set cannot pass for a match.
  int64_t size = -1;
  std::string etag, md5;
  if (Head(item, &size, &etag, &md5) && holds_these_bytes(size, etag, md5)) {
    std::printf("in place  %s (%zu bytes)\n", where.c_str(), data.size());
    return true;
  }
  std::string sent_tag;
  const bool put = data.size() > options_.partBytes ? PutInParts(item, data, &sent_tag, error)
                                                    : PutWhole(item, data, &sent_tag, error);
  if (!put) return false;
  // Read back. A store whose ETag is no MD5 and that tells no Content-MD5 checked the Content-MD5
  // of every PUT; its object must then carry the ETag that the upload was answered with.
  size = -1;
  // What the first Head reported must not be taken for what is read back now.
  etag.clear();
  md5.clear();
  const bool read_back = Head(item, &size, &etag, &md5);
  if (!read_back ||
      !(holds_these_bytes(size, etag, md5) ||
        (size == static_cast<int64_t>(data.size()) && md5.empty() && !etag.empty() && etag == sent_tag))) {
    *error = "after upload, " + where + " does not hold the bytes sent (" + std::to_string(size) +
             " bytes, ETag " + etag + ")";
    return false;
  }
  std::printf("uploaded  %s (%zu bytes, ETag %s)\n", where.c_str(), data.size(), etag.c_str());
  return true;
}

// A named file wins, and the environment is then not consulted even if the file's first line is
// empty. Only that line counts, and trailing spaces and carriage returns are cut, so a file with
// CRLF endings works.
bool ReadSecret(const UploadOptions& options, std::string* secret, std::string* error) {
  if (!options.secretFile.empty()) {
    std::ifstream in(options.secretFile, std::ios::binary);
    if (!in || !std::getline(in, *secret)) {
      *error = "cannot read the write key's secret from " + options.secretFile;
      return false;
    }
    while (!secret->empty() && (secret->back() == '\r' || secret->back() == ' ')) secret->pop_back();
  } else if (const char* value = std::getenv(kWriteSecretVariable)) {
    *secret = value;
  }
  if (secret->empty()) {
    *error = std::string("no write key secret: --access-key-secret-file FILE or ") + kWriteSecretVariable;
    return false;
  }
  return true;
}

// The objects under FOLDER/BUCKET, the signatures apart, each list in key order.
bool ListObjects(const UploadOptions& options, std::vector<Item>* objects, std::vector<Item>* signatures,
                 std::string* error) {
  std::error_code failed;
  for (const fs::directory_entry& bucket : fs::directory_iterator(options.folder, failed)) {
    const std::string name = bucket.path().filename().string();
    // Names that cannot be buckets are passed over, which also leaves out the .qxpack-upload
    // folder that PartRecord keeps beside them.
    if (!bucket.is_directory() || !IsValidBucketName(name)) continue;
    for (const fs::directory_entry& file : fs::recursive_directory_iterator(bucket.path(), failed)) {
      if (!file.is_regular_file()) continue;
      // generic_string uses forward slashes on Windows too, so a key does not depend on the system
      // that uploads it.
      const std::string key = fs::relative(file.path(), bucket.path()).generic_string();
      if (key.find(".qx-") != std::string::npos && key.size() > 4 &&
          key.compare(key.size() - 4, 4, ".tmp") == 0)
        continue;  // a temporary left by an interrupted write
      Item item{name, key, file.path(), static_cast<uint64_t>(file.file_size())};
      // A key that is just ".sig" counts as an ordinary object, since cutting the suffix would
      // leave no name for what it signs.
      const bool signature = key.size() > 4 && key.compare(key.size() - 4, 4, ".sig") == 0;
      (signature ? signatures : objects)->push_back(item);
    }
  }
  if (failed) {
    *error = "cannot list " + options.folder + ": " + failed.message();
    return false;
  }
  auto by_key = [](const Item& a, const Item& b) {
    return std::tie(a.bucket, a.key) < std::tie(b.bucket, b.key);
  };
  // Directory iteration has no defined order; sorting makes runs repeatable.
  std::sort(objects->begin(), objects->end(), by_key);
  std::sort(signatures->begin(), signatures->end(), by_key);
  if (objects->empty() && signatures->empty()) {
    *error = options.folder + " holds no BUCKET/KEY objects";
    return false;
  }
  return true;
}

}  // namespace

bool CheckUploadOptions(const UploadOptions& options, std::string* error) {
  // This also keeps partBytes above 0, which the divisions in RunUpload and SendParts depend on.
  if (options.partBytes < kMinPartBytes) {
    *error = "the part size is at least " + std::to_string(kMinPartBytes) + " bytes";
    return false;
  }
  if (options.accessKeyId.empty()) {
    *error = "no write key: --access-key-id";
    return false;
  }
  if (options.endpoint.empty() && options.endpointFor.empty()) {
    *error = "--endpoint or --bucket-endpoint is needed";
    return false;
  }
  // Read only to show that a secret is at hand; RunUpload reads it again for use.
  std::string secret;
  return ReadSecret(options, &secret, error);
}

int RunUpload(const UploadOptions& options) {
  std::string secret, error;
  std::vector<Item> objects, signatures;
  if (!CheckUploadOptions(options, &error) || !ReadSecret(options, &secret, &error) ||
      !ListObjects(options, &objects, &signatures, &error)) {
    std::fprintf(stderr, "qxpack: %s\n", error.c_str());
    return 2;
  }
  for (const Item& item : objects) {
    // Checked for all plain objects before the first is sent. With 8 MiB parts the limit is 10000
    // times 8 MiB, about 78 GiB; one byte more would need part 10001 and is refused.
    if ((item.size + options.partBytes - 1) / options.partBytes > kMaxParts) {
      std::fprintf(stderr, "qxpack: %s/%s takes more than %llu parts; choose larger parts\n",
                   item.bucket.c_str(), item.key.c_str(), static_cast<unsigned long long>(kMaxParts));
      return 2;
    }
  }
  // Must come before the first curl handle. Send frees its handle before returning, so none is
  // left when curl_global_cleanup runs.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Uploader uploader(options, secret);
  std::vector<std::string> placed;  // bucket/key of each object in place
  int status = 0;
  for (const Item& item : objects) {
    // A failure does not stop the run: the remaining objects are still tried and status keeps the
    // result.
    if (uploader.Put(item, &error)) {
      placed.push_back(item.bucket + "/" + item.key);
    } else {
      std::fprintf(stderr, "qxpack: %s\n", error.c_str());
      status = 1;
    }
  }
  for (const Item& item : signatures) {
    // Cuts the 4 characters of ".sig", so app.zip.sig looks for app.zip in the same bucket.
    const std::string signed_object = item.bucket + "/" + item.key.substr(0, item.key.size() - 4);
    // placed includes objects that were already in the bucket, since Put returns true for those. A
    // signature whose object is not in the folder is held back as well.
    if (std::find(placed.begin(), placed.end(), signed_object) == placed.end()) {
      std::fprintf(stderr, "qxpack: %s.sig held back: %s is not in place\n", signed_object.c_str(),
                   signed_object.c_str());
      status = 1;
    } else if (!uploader.Put(item, &error)) {
      std::fprintf(stderr, "qxpack: %s\n", error.c_str());
      status = 1;
    }
  }
  curl_global_cleanup();
  if (status == 0) std::printf("every object in place and checked\n");
  return status;
}

}  // namespace qx::tools
