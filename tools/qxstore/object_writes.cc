// The writes of the store: PUT of an object, and the multipart upload (initiate, part, complete,
// abort). Every file is written under a unique temporary name beside its target, flushed, checked
// and renamed into place, so a reader sees the old object or the new one, never a part of one.
// Uploads in progress live under ROOT/.qxstore-uploads/ID, which no bucket name can reach.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <random>

#include "object_store.h"
#include "platform/base64.h"
#include "platform/decimal.h"
#include "storage/s3_signing.h"
#include "store_request.h"

namespace qx::store {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUploadsFolder = ".qxstore-uploads";
// CompleteUpload holds the part list in memory, unlike objects and parts, which stream to disk, so
// it has its own cap: 1048576 bytes, a body of exactly that size still passing.
constexpr size_t kMaxCompleteBody = 1 << 20;
constexpr int kMaxPartNumber = 10000;

// Writes the high half of each byte first: 0x5A gives "5A" or "5a". The case matters because
// callers compare the text exactly: upper case for part ETags, lower case for the SigV4 payload
// hash.
std::string Hex(const unsigned char* data, size_t size, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text.push_back(digits[data[i] >> 4]);
    text.push_back(digits[data[i] & 15]);
  }
  return text;
}

// Gives two digits per byte, so RandomHex(16) is 32 characters from the same alphabet IsUploadId
// accepts. One generator serves every caller, and the mutex is needed because std::mt19937_64 must
// not be advanced by two threads at once.
std::string RandomHex(size_t bytes) {
  static std::mutex lock;
  static std::mt19937_64 generator{std::random_device{}()};
  std::lock_guard<std::mutex> hold(lock);
  std::string text;
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < bytes * 2; ++i) text.push_back(kHex[generator() & 15]);
  return text;
}

// A file being written: MD5 and SHA-256 of its bytes as they pass, removed unless committed.
class PendingFile {
 public:
  // A failed open is not reported here; callers ask open() before they write.
  explicit PendingFile(const fs::path& target) : target_(target) {
    // The temporary file sits in the target's own folder because rename() cannot cross file
    // systems. A target "a.txt" gets a name like "a.txt.qx-1A2B3C4D.tmp".
    temp_ = target.parent_path() / (target.filename().string() + ".qx-" + RandomHex(4) + ".tmp");
    // O_EXCL makes the open fail when the name already exists, so two writers never share one
    // temporary file.
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    md5_ = EVP_MD_CTX_new();
    sha_ = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md5_, EVP_md5(), nullptr);
    EVP_DigestInit_ex(sha_, EVP_sha256(), nullptr);
  }
  // Every early return of a caller ends here, which is how a refused or broken upload leaves no
  // temporary file behind. After a commit the temporary name is gone and only the digests remain
  // to be freed.
  ~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temp_.c_str());
    EVP_MD_CTX_free(md5_);
    EVP_MD_CTX_free(sha_);
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  bool open() const { return fd_ >= 0; }
  uint64_t size() const { return size_; }

  // The digests and size_ take the whole piece before it reaches the disk, so after a false return
  // they may count bytes the file lacks; the caller must then give the file up.
  bool Write(const char* data, size_t size) {
    EVP_DigestUpdate(md5_, data, size);
    EVP_DigestUpdate(sha_, data, size);
    size_ += size;
    // write() may take fewer bytes than asked, so the loop goes on from where it stopped; a signal
    // that interrupts it before any byte is written only causes another try.
    while (size > 0) {
      const ssize_t wrote = ::write(fd_, data, size);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return false;
      data += wrote;
      size -= static_cast<size_t>(wrote);
    }
    return true;
  }

  // Call once, after the last Write: a finished OpenSSL digest context takes no more data until it
  // is initialised again.
  void Finish(unsigned char md5[16], unsigned char sha256[32]) {
    unsigned int length = 0;
    EVP_DigestFinal_ex(md5_, md5, &length);
    EVP_DigestFinal_ex(sha_, sha256, &length);
  }

  // Flushes and renames the file over its target; the entity tag of the result in `etag`.
  bool Commit(std::string* etag) {
    // The bytes must reach the disk before the rename; otherwise a crash could leave the target's
    // name on a file whose contents were never stored.
    if (::fsync(fd_) != 0) return false;
    // Read from the open descriptor, so the entity tag describes the file just written and not one
    // that another writer puts at the same path.
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return false;
    ::close(fd_);
    // Keeps the destructor from closing the descriptor a second time, when its number may already
    // belong to another file.
    fd_ = -1;
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return false;
    // Set only once the rename has succeeded; until then the destructor still removes the
    // temporary file.
    committed_ = true;
    *etag = EntityTag(info);
    return true;
  }

 private:
  fs::path target_;
  fs::path temp_;
  int fd_ = -1;
  uint64_t size_ = 0;
  bool committed_ = false;
  EVP_MD_CTX* md5_ = nullptr;
  EVP_MD_CTX* sha_ = nullptr;
};

// What the handlers of one write share. It holds only references to the arguments and locals of
// AnswerWrite, so it must not outlive that call.
struct Context {
  const StoreConfig& config;
  const StoreRequest& request;
  const StoreTarget& target;
  const std::string& requestId;
  const BodyReader& body;
};

StoreAnswer Refuse(const Context& c, int status, const std::string& code, const std::string& message,
                   const std::map<std::string, std::string>& extra = {}) {
  return Error(status, code, message, c.requestId, c.target.host, extra);
}

// Leaves `object` null, so BodySize() counts this text.
StoreAnswer Xml(const std::string& text, int status = 200) {
  StoreAnswer answer;
  answer.status = status;
  answer.contentType = "application/xml";
  answer.body = std::make_shared<const std::string>("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + text);
  return answer;
}

// `name` must be in lower case, as the map's keys are. An absent header and an empty one both give
// "".
std::string Header(const StoreRequest& request, const std::string& name) {
  const auto found = request.headers.find(name);
  return found == request.headers.end() ? std::string() : found->second;
}

// Streams the request body into `file`, then checks its size, Content-MD5 and SigV4 payload hash.
// An answer other than a bare 200 is the refusal.
StoreAnswer ReceiveInto(const Context& c, PendingFile& file, unsigned char md5[16]) {
  if (!file.open()) return Refuse(c, 500, "InternalError", "The store cannot write the object.");
  // The reader returns false both for a short body and for a piece the sink refused; these flags
  // tell the cases apart.
  bool too_large = false, failed = false;
  const bool read = c.body([&](const char* data, size_t size) {
    // Checked before the write, so the file never grows past the limit. With a limit of 10 and 8
    // bytes stored, a piece of 2 is taken and a piece of 3 is refused.
    if (file.size() + size > c.config.maxObjectBytes) {
      too_large = true;
      return false;
    }
    if (!file.Write(data, size)) {
      failed = true;
      return false;
    }
    return true;
  });
  // The flags come before `read`, which is false in these cases too and would turn them into
  // IncompleteBody.
  if (too_large)
    return Refuse(c, 400, "EntityTooLarge", "Your proposed upload exceeds the maximum allowed size.");
  if (failed) return Refuse(c, 500, "InternalError", "The store cannot write the object.");
  if (!read) return Refuse(c, 400, "IncompleteBody", "You did not provide the number of bytes specified.");
  unsigned char sha256[32];
  // Also fills the caller's `md5`, which therefore holds a value only once the whole body has
  // arrived.
  file.Finish(md5, sha256);
  // Content-MD5 is the base64 of the 16 raw digest bytes, not of their hex form. Without the
  // header the check is skipped.
  if (!c.request.contentMd5.empty() && c.request.contentMd5 != EncodeBase64(md5, 16)) {
    return Refuse(c, 400, "InvalidDigest", "The Content-MD5 you specified is not valid.");
  }
  const std::string payload_hash = Header(c.request, "x-amz-content-sha256");
  // Applies to SigV4 requests only. Such a request without the header is refused as well, since an
  // empty value is neither the unsigned marker nor a hash.
  if (c.request.authorization.compare(0, 5, "AWS4-") == 0 && payload_hash != kUnsignedPayload &&
      payload_hash != Hex(sha256, 32, false)) {
    return Refuse(c, 400, "XAmzContentSHA256Mismatch",
                  "The provided 'x-amz-content-sha256' header does not match what was computed.");
  }
  return StoreAnswer{};
}

// Accepts just the form RandomHex(16) produces. The id becomes part of a path, and this rule
// leaves no room for a slash or a dot in it.
bool IsUploadId(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The folder of an upload that belongs to this bucket and key, or empty.
fs::path UploadFolder(const Context& c, const std::string& id) {
  if (!IsUploadId(id)) return {};
  const fs::path folder = c.config.root / kUploadsFolder / id;
  std::FILE* owner = std::fopen((folder / "target").c_str(), "rb");
  if (owner == nullptr) return {};
  char text[2200];
  const size_t got = std::fread(text, 1, sizeof text, owner);
  std::fclose(owner);
  // Compares with the record InitiateUpload wrote, for example "photos", a newline and "cat.jpg".
  // An id used with another bucket or key thus looks the same to callers as one that does not
  // exist.
  return std::string(text, got) == c.target.bucket + "\n" + c.target.key ? folder : fs::path();
}

StoreAnswer PutObject(const Context& c, const fs::path& file) {
  std::error_code made;
  fs::create_directories(file.parent_path(), made);
  // The folders made must not have led the key out of its bucket (a link put in the way).
  fs::path again;
  if (made || !ResolveObjectPath(c.config, c.target, &again) || again != file)
    return Refuse(c, 403, "AccessDenied", "The object key is not allowed.", {{"Key", c.target.key}});
  PendingFile pending(file);
  unsigned char md5[16];
  // On a refusal `pending` goes out of scope uncommitted, so an existing object at the target
  // stays as it was.
  if (StoreAnswer refused = ReceiveInto(c, pending, md5); !IsAccepted(refused)) return refused;
  std::string etag;
  if (!pending.Commit(&etag)) return Refuse(c, 500, "InternalError", "The store cannot write the object.");
  StoreAnswer done;
  done.headers.emplace_back("ETag", etag);
  done.headers.emplace_back("Content-MD5", EncodeBase64(md5, 16));
  return done;
}

// An upload has no state in memory: its folder, the `target` record and the numbered part files
// are all that later requests rely on.
StoreAnswer InitiateUpload(const Context& c) {
  const std::string id = RandomHex(16);
  const fs::path folder = c.config.root / kUploadsFolder / id;
  std::error_code made;
  fs::create_directories(folder, made);
  // The "x" makes fopen fail when the record exists. create_directories reports no error for an
  // existing folder, so this is what stops a repeated id from taking over another upload.
  std::FILE* owner = made ? nullptr : std::fopen((folder / "target").c_str(), "wbx");
  if (owner == nullptr) return Refuse(c, 500, "InternalError", "The store cannot start the upload.");
  const std::string text = c.target.bucket + "\n" + c.target.key;
  const bool wrote = std::fwrite(text.data(), 1, text.size(), owner) == text.size();
  // fclose comes first so that it runs even after a short write; it also flushes the buffer, so a
  // full disk may only show up here.
  if (std::fclose(owner) != 0 || !wrote)
    return Refuse(c, 500, "InternalError", "The store cannot start the upload.");
  return Xml("<InitiateMultipartUploadResult>\n  <Bucket>" + c.target.bucket + "</Bucket>\n  <Key>" +
             c.target.key + "</Key>\n  <UploadId>" + id + "</UploadId>\n</InitiateMultipartUploadResult>\n");
}

// Refusing a leading zero rules out "0" and gives each part a single spelling: "7" passes, "007"
// does not.
bool ParsePartNumber(const std::string& text, int* number) {
  return !text.empty() && text[0] != '0' && platform::ParseDecimal(text, number, kMaxPartNumber);
}

StoreAnswer UploadPart(const Context& c) {
  const fs::path folder = UploadFolder(c, c.target.Value("uploadId"));
  if (folder.empty())
    return Refuse(c, 404, "NoSuchUpload", "The specified upload does not exist.",
                  {{"UploadId", c.target.Value("uploadId")}});
  int number = 0;
  if (!ParsePartNumber(c.target.Value("partNumber"), &number))
    return Refuse(c, 400, "InvalidArgument",
                  "Part number must be an integer between 1 and 10000, inclusive.");
  // The part number is the file name under which CompleteUpload looks the part up. Sending a
  // number again replaces the earlier part when the new one commits.
  PendingFile pending(folder / std::to_string(number));
  unsigned char md5[16];
  if (StoreAnswer refused = ReceiveInto(c, pending, md5); !IsAccepted(refused)) return refused;
  std::string ignored;
  if (!pending.Commit(&ignored)) return Refuse(c, 500, "InternalError", "The store cannot write the part.");
  StoreAnswer done;
  // A part's ETag is the MD5 of its bytes, not the tag from Commit, because CompleteUpload checks
  // the listed ETags against FileMd5.
  done.headers.emplace_back("ETag", "\"" + Hex(md5, 16, true) + "\"");
  return done;
}

// The MD5 of a file's bytes, as upper-case hex; empty when it cannot be read.
std::string FileMd5(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return "";
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_md5(), nullptr);
  std::vector<char> buffer(64 * 1024);
  size_t got;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0)
    EVP_DigestUpdate(context, buffer.data(), got);
  // fread returns 0 both at the end and on an error; without this test the digest of a half-read
  // file would pass for the whole one.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  unsigned char digest[16];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  return failed ? "" : Hex(digest, 16, true);
}

// The parts a CompleteMultipartUpload body lists, in its order: number and ETag without quotes.
bool ParseCompleteBody(const std::string& body, std::vector<std::pair<int, std::string>>* parts) {
  // A plain text search, not an XML parser: tags must appear literally, without attributes.
  // "<PartNumber>" is not mistaken for "<Part>", as the closing bracket is part of the search.
  size_t at = 0;
  for (;;) {
    const size_t open = body.find("<Part>", at);
    if (open == std::string::npos) return !parts->empty();
    const size_t close = body.find("</Part>", open);
    if (close == std::string::npos) return false;
    const std::string part = body.substr(open, close - open);
    // A missing element gives "". For PartNumber that fails the parse; for ETag it is kept and
    // refused later by CompleteUpload.
    auto element = [&](const std::string& name) {
      const size_t start = part.find("<" + name + ">");
      const size_t end = part.find("</" + name + ">");
      if (start == std::string::npos || end == std::string::npos || end < start) return std::string();
      // The 2 stands for the angle brackets. In "<ETag>AB</ETag>" start is 0 and end is 8, so 2
      // characters are taken from position 6: "AB".
      return part.substr(start + name.size() + 2, end - start - name.size() - 2);
    };
    int number = 0;
    std::string etag = element("ETag");
    // Clients may send the quotes of an ETag literally or as XML entities; each form is removed.
    for (const std::string quote : {"\"", "&quot;", "&#34;"}) {
      for (size_t q; (q = etag.find(quote)) != std::string::npos;) etag.erase(q, quote.size());
    }
    // FileMd5 gives upper-case hex and the comparison is exact, so a lower-case ETag must be
    // raised first.
    for (char& ch : etag) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (!ParsePartNumber(element("PartNumber"), &number)) return false;
    parts->emplace_back(number, etag);
    // Steps over "</Part>", which is 7 characters long.
    at = close + 7;
  }
}

// Joins the parts into one temporary file and renames it over the object as the last step that can
// fail. A refusal before that leaves both the old object and the upload folder, so the client can
// try again or abort.
StoreAnswer CompleteUpload(const Context& c, const fs::path& file) {
  const std::string id = c.target.Value("uploadId");
  const fs::path folder = UploadFolder(c, id);
  if (folder.empty())
    return Refuse(c, 404, "NoSuchUpload", "The specified upload does not exist.", {{"UploadId", id}});
  std::string body;
  bool too_large = false;
  const bool read = c.body([&](const char* data, size_t size) {
    too_large = body.size() + size > kMaxCompleteBody;
    if (!too_large) body.append(data, size);
    return !too_large;
  });
  std::vector<std::pair<int, std::string>> parts;
  if (too_large || !read || !ParseCompleteBody(body, &parts))
    return Refuse(c, 400, "MalformedXML", "The XML you provided was not well-formed.");
  // Numbers must rise strictly, so duplicates are refused too: 1, 3, 7 passes, while 1, 3, 3 does
  // not.
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].first <= parts[i - 1].first)
      return Refuse(c, 400, "InvalidPartOrder", "The list of parts was not in ascending order.");
  }
  std::error_code made;
  fs::create_directories(file.parent_path(), made);
  fs::path again;
  if (made || !ResolveObjectPath(c.config, c.target, &again) || again != file)
    return Refuse(c, 403, "AccessDenied", "The object key is not allowed.", {{"Key", c.target.key}});
  PendingFile pending(file);
  if (!pending.open()) return Refuse(c, 500, "InternalError", "The store cannot write the object.");
  std::string part_digests;
  for (const auto& [number, etag] : parts) {
    const fs::path part = folder / std::to_string(number);
    // The MD5 is computed anew from the stored part. The test for an empty ETag is needed because
    // FileMd5 returns "" for a missing file, which would otherwise match.
    if (FileMd5(part) != etag || etag.empty())
      return Refuse(c, 400, "InvalidPart", "One or more of the specified parts could not be found.",
                    {{"PartNumber", std::to_string(number)}, {"ETag", etag}});
    part_digests += etag;
    std::FILE* in = std::fopen(part.c_str(), "rb");
    if (in == nullptr) return Refuse(c, 500, "InternalError", "The store cannot read a part.");
    std::vector<char> buffer(64 * 1024);
    size_t got;
    bool wrote = true;
    while (wrote && (got = std::fread(buffer.data(), 1, buffer.size(), in)) > 0)
      wrote = pending.Write(buffer.data(), got);
    std::fclose(in);
    // UploadPart checked each part alone; here the limit applies to the sum. With a limit of 10
    // bytes, two parts of 6 are each accepted and then refused at 12.
    if (!wrote || pending.size() > c.config.maxObjectBytes)
      return Refuse(c, 500, "InternalError", "The store cannot write the object.");
  }
  unsigned char md5[16], sha256[32];
  pending.Finish(md5, sha256);
  std::string etag;
  if (!pending.Commit(&etag)) return Refuse(c, 500, "InternalError", "The store cannot write the object.");
  // Only after the commit, since until then the parts are the only copy of the data.
  fs::remove_all(folder, made);
  return Xml("<CompleteMultipartUploadResult>\n  <Location>http://" + c.target.host + "/" + c.target.bucket +
             "/" + c.target.key + "</Location>\n  <Bucket>" + c.target.bucket + "</Bucket>\n  <Key>" +
             c.target.key + "</Key>\n  <ETag>" + etag + "</ETag>\n</CompleteMultipartUploadResult>\n");
}

// The lookup by bucket and key comes first, so an id that belongs to another object removes
// nothing.
StoreAnswer AbortUpload(const Context& c) {
  const std::string id = c.target.Value("uploadId");
  const fs::path folder = UploadFolder(c, id);
  if (folder.empty())
    return Refuse(c, 404, "NoSuchUpload", "The specified upload does not exist.", {{"UploadId", id}});
  std::error_code removed;
  fs::remove_all(folder, removed);
  StoreAnswer done;
  done.status = 204;
  return done;
}

// symlink_status does not follow links, so a link or a folder at the path is left in place.
// Deleting an object that does not exist also answers 204.
StoreAnswer DeleteObject(const fs::path& file) {
  std::error_code removed;
  if (fs::is_regular_file(fs::symlink_status(file, removed))) fs::remove(file, removed);
  StoreAnswer done;
  done.status = 204;
  return done;
}

}  // namespace

StoreAnswer AnswerWrite(const StoreConfig& config, const StoreRequest& request, int64_t now,
                        const std::string& requestId, const BodyReader& body) {
  StoreTarget target;
  StoreAnswer answer = ParseTarget(request, config, requestId, &target);
  if (answer.status == 200) {
    answer = Authenticate(config, request, target, now, requestId, true);
  }
  if (IsAccepted(answer)) {
    const Context c{config, request, target, requestId, body};
    fs::path file;
    // Resolved for every method, so a key that is not allowed is refused when an upload starts and
    // not only when it completes.
    if (!ResolveObjectPath(config, target, &file)) {
      answer = Refuse(c, 403, "AccessDenied", "The object key is not allowed.", {{"Key", target.key}});
    } else if (request.method == "PUT") {
      // Either parameter is enough to choose UploadPart, so a part request that lacks one of them
      // cannot overwrite the object itself.
      answer = target.Has("uploadId") || target.Has("partNumber") ? UploadPart(c) : PutObject(c, file);
    } else if (request.method == "POST" && target.Has("uploads")) {
      answer = InitiateUpload(c);
    } else if (request.method == "POST" && target.Has("uploadId")) {
      answer = CompleteUpload(c, file);
    } else if (request.method == "DELETE") {
      answer = target.Has("uploadId") ? AbortUpload(c) : DeleteObject(file);
    } else {
      answer = Refuse(c, 400, "InvalidArgument", "A POST takes ?uploads or ?uploadId.");
    }
  }
  // Set on refusals as well as on success.
  answer.bucket = target.bucket;
  answer.key = target.key;
  return answer;
}

}  // namespace qx::store
