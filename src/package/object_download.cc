#include "package/object_download.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "log/update_log.h"
#include "platform/decimal.h"

namespace qx {
namespace {

using platform::FileSystem;
using platform::Status;
using platform::WritableFile;

// First line of the resume file. LoadResumeInfo rejects a file that starts differently, so
// changing this text makes existing partial downloads start over.
constexpr char kResumeHeader[] = "qx-resume-v1";
// A larger resume file is rejected by its size, before any of it is read into memory.
constexpr uint64_t kResumeFileLimit = 4096;
constexpr size_t kHashPieceSize = 1 << 20;

// The body's bytes wait for the hashing thread in pieces of up to this size, at most this many
// bytes in all: the receiving thread waits while the queue is full.
constexpr size_t kQueuedHashPiece = 256 << 10;
constexpr size_t kMostQueuedForHash = 4 << 20;

// Hashes a body on a thread of its own as it arrives, so the transfer does not wait for SHA-256:
// the bytes are copied into a bounded queue and hashed in order. Digest and Drained wait for the
// queue to empty.
class BodyHasher {
 public:
  explicit BodyHasher(const std::string& prefix) {
    hasher_.Update(reinterpret_cast<const uint8_t*>(prefix.data()), prefix.size());
    thread_ = std::thread([this] { HashUntilStopped(); });
  }

  ~BodyHasher() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  BodyHasher(const BodyHasher&) = delete;
  BodyHasher& operator=(const BodyHasher&) = delete;

  void Update(const uint8_t* data, size_t size) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this, size] { return queued_ == 0 || queued_ + size <= kMostQueuedForHash; });
    if (pieces_.empty() || pieces_.back().size() + size > kQueuedHashPiece) {
      pieces_.emplace_back();
      pieces_.back().reserve(std::max(size, kQueuedHashPiece));
    }
    pieces_.back().insert(pieces_.back().end(), data, data + size);
    queued_ += size;
    changed_.notify_all();
  }

  // The hasher with everything given so far in it, for the caller to go on with while it gives
  // nothing through Update.
  platform::Sha256Hasher* Drained() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return queued_ == 0; });
    return &hasher_;
  }

  platform::Sha256Digest Digest() { return Drained()->Finish(); }

 private:
  void HashUntilStopped() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      changed_.wait(hold, [this] { return stopping_ || !pieces_.empty(); });
      if (stopping_) return;
      std::vector<uint8_t> piece = std::move(pieces_.front());
      pieces_.pop_front();
      hold.unlock();
      hasher_.Update(piece.data(), piece.size());
      hold.lock();
      queued_ -= piece.size();
      changed_.notify_all();
    }
  }

  platform::Sha256Hasher hasher_;  // the hashing thread's while bytes are queued
  std::mutex lock_;
  std::condition_variable changed_;  // bytes queued or hashed, or stopping
  std::deque<std::vector<uint8_t>> pieces_;
  size_t queued_ = 0;  // bytes given and not yet hashed
  bool stopping_ = false;
  std::thread thread_;
};

// What a later attempt or run needs to continue a body: which object it is and its version.
struct ResumeInfo {
  std::string key;
  std::string etag;
};

// Accepts only the layout that SaveResumeInfo writes: the header line, then key= and etag= lines.
// An unknown line or a missing field fails the whole load, and *info is written only on success.
bool LoadResumeInfo(FileSystem& fs, const std::string& path, ResumeInfo* info) {
  uint64_t size = 0;
  if (!fs.GetFileSize(path, &size).ok() || size > kResumeFileLimit) return false;
  std::vector<uint8_t> bytes;
  if (!fs.ReadFile(path, &bytes).ok()) return false;
  const std::string text(bytes.begin(), bytes.end());
  const std::string header = std::string(kResumeHeader) + "\n";
  if (text.compare(0, header.size(), header) != 0) return false;
  size_t at = header.size();
  ResumeInfo result;
  bool have_key = false, have_etag = false;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    // Every line must end in a line feed, so a file cut off in its last line is rejected rather
    // than read with a shortened tag.
    if (end == std::string::npos) return false;
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.compare(0, 4, "key=") == 0) {
      result.key = line.substr(4);
      have_key = true;
    } else if (line.compare(0, 5, "etag=") == 0) {
      result.etag = line.substr(5);
      have_etag = true;
    } else {
      return false;
    }
  }
  // The tag goes back out as an If-Match header, so text from disk must pass the same test and the
  // same 256-byte limit that OnHead applies before saving. An empty tag passes, but its line must
  // be there.
  if (!have_key || !have_etag || result.etag.size() > 256 || !platform::SendableHttpText(result.etag))
    return false;
  *info = result;
  return true;
}

Status SaveResumeInfo(FileSystem& fs, const std::string& path, const ResumeInfo& info) {
  const std::string text = std::string(kResumeHeader) + "\nkey=" + info.key + "\netag=" + info.etag + "\n";
  return platform::WriteFileAtomically(fs, path, text.data(), text.size());
}

// A length or an offset of a body: no more than a signed 64-bit number holds.
bool ParseLength(std::string_view text, uint64_t* value) {
  return platform::ParseDecimal(text, static_cast<uint64_t>(INT64_MAX), value);
}

// Parses "bytes FIRST-LAST/TOTAL".
bool ParseContentRange(const std::string& text, uint64_t* first, uint64_t* last, uint64_t* total) {
  const std::string prefix = "bytes ";
  if (text.compare(0, prefix.size(), prefix) != 0) return false;
  const size_t dash = text.find('-', prefix.size());
  const size_t slash = dash == std::string::npos ? dash : text.find('/', dash + 1);
  if (slash == std::string::npos) return false;
  const std::string_view all(text);
  uint64_t values[3] = {};
  if (!ParseLength(all.substr(prefix.size(), dash - prefix.size()), &values[0]) ||
      !ParseLength(all.substr(dash + 1, slash - dash - 1), &values[1]) ||
      !ParseLength(all.substr(slash + 1), &values[2])) {
    return false;
  }
  if (values[1] < values[0] || values[1] >= values[2]) return false;
  *first = values[0];
  *last = values[1];
  *total = values[2];
  return true;
}

// Why the receiver stopped a transfer.
enum class Refusal { kNone, kTooLarge, kLocalFault, kBadRange };

// The body on disk and its running hash, as the answers of successive attempts extend it.
class PartFile : public platform::HttpResponseReceiver {
 public:
  PartFile(FileSystem& fs, const ObjectSource& source, const ObjectTarget& target,
           const FetchProgress& progress)
      : fs_(fs), source_(source), target_(target), progress_(progress) {}

  // Picks up a body that an earlier run left for the same key, or starts clean.
  void Adopt() {
    ResumeInfo info;
    uint64_t size = 0;
    // The cheap checks run first, as HashExistingBody reads the whole file. It is also the step
    // that sets length_, so a body adopted here is already in the hash when the first range is
    // requested.
    if (LoadResumeInfo(fs_, target_.resumePath, &info) && info.key == source_.key &&
        fs_.GetFileSize(target_.partPath, &size).ok() && size > 0 && size <= target_.sizeLimit &&
        IsContinuable() && HashExistingBody()) {
      etag_ = info.etag;
      return;
    }
    // Also replaces the hasher, which a failed HashExistingBody may have left fed with part of the
    // file.
    StartOver();
  }

  // Forgets the body: the next answer must bring it from its first byte.
  void StartOver() {
    DiscardPartialObject(fs_, target_);
    etag_.clear();
    length_ = 0;
    RestartHash();
    Report();
  }

  uint64_t length() const { return length_; }
  const std::string& etag() const { return etag_; }
  uint64_t fetched() const { return fetched_; }
  Refusal refusal() const { return refusal_; }
  bool rangeIncomplete() const { return expectedEnd_ != 0 && length_ != expectedEnd_; }

  // The headers of the next request: a range with the version it must still be.
  platform::HttpHeaders RequestHeaders() const {
    platform::HttpHeaders headers;
    if (length_ == 0) return headers;
    // The range is open-ended: with 700 bytes on disk it is "bytes=700-", from the first missing
    // byte to the end.
    headers.emplace_back("Range", "bytes=" + std::to_string(length_) + "-");
    if (!etag_.empty()) headers.emplace_back("If-Match", etag_);
    return headers;
  }

  // Clears only what belongs to one attempt. Length, tag and hash stay, since the next answer may
  // continue the body.
  void BeginAttempt() {
    refusal_ = Refusal::kNone;
    expectedEnd_ = 0;
    file_.reset();
  }

  // Closes the file after an attempt; false when the close failed.
  bool EndAttempt() {
    if (!file_) return true;
    Status closed = file_->Close();
    file_.reset();
    return closed.ok();
  }

  // Closes the file even when the sync failed, and reports the sync's error in preference to the
  // close's.
  Status SyncAndClose() {
    if (!file_) return Status::Ok();
    Status status = file_->Sync();
    Status closed = file_->Close();
    file_.reset();
    return status.ok() ? closed : status;
  }

  platform::Sha256Digest Digest() { return hasher_->Digest(); }

  // Runs before any body byte and decides where those bytes go: a 206 appends to the part file,
  // any other status handed in here replaces it.
  bool OnHead(int32_t status, const platform::HttpHeaders& headers) override {
    uint64_t announced = 0;
    const bool has_length = ParseLength(platform::FindHeader(headers, "Content-Length"), &announced);
    if (status == 206) return TakePartialAnswer(headers, has_length, announced);
    // A whole body: from zero, whatever was on disk.
    if (has_length && announced > target_.sizeLimit) return Refuse(Refusal::kTooLarge);
    // Reached when a range was asked for but the whole object came. The old bytes must leave the
    // file, the length and the hash together, or the digest would cover them twice.
    if (length_ > 0) {
      DiscardPartialObject(fs_, target_);
      length_ = 0;
      RestartHash();
      Report();
    }
    etag_ = platform::FindHeader(headers, "ETag");
    // The tag is later written as one line of the resume file and sent as a header. One that
    // LoadResumeInfo would reject is dropped here.
    if (!platform::SendableHttpText(etag_) || etag_.size() > 256) etag_.clear();
    // Without its resume file a body is not continued by a later run; the download goes on.
    SaveResumeInfo(fs_, target_.resumePath, {source_.key, etag_});
    // Lets rangeIncomplete notice a body shorter than announced; without a Content-Length the end
    // stays unknown.
    if (has_length) expectedEnd_ = announced;
    // Whatever has the name (an empty body of an earlier attempt, something planted) goes first:
    // the body is written only into a file created here.
    fs_.RemoveFile(target_.partPath);
    if (has_length && target_.objectSize) target_.objectSize(announced);
    if (!fs_.NewWritableFile(target_.partPath, &file_).ok()) return Refuse(Refusal::kLocalFault);
    return true;
  }

  bool OnBody(const uint8_t* data, size_t size) override {
    // Checked for each piece before it is written, because a Content-Length may be absent. The
    // file thus does not grow past the limit.
    if (length_ + size > target_.sizeLimit) return Refuse(Refusal::kTooLarge);
    if (!file_ || !file_->Append(data, size).ok()) return Refuse(Refusal::kLocalFault);
    // Hash and length advance only after the append succeeded, so neither counts bytes that the
    // file refused.
    hasher_->Update(data, size);
    length_ += size;
    fetched_ += size;
    Report();
    return true;
  }

 private:
  bool TakePartialAnswer(const platform::HttpHeaders& headers, bool has_length, uint64_t announced) {
    uint64_t first = 0, last = 0, total = 0;
    // The answer must begin exactly at the first missing byte, and with length_ 0 no range was
    // asked for. An announced length must match the range: "bytes 400-699/1000" carries 699 - 400
    // + 1 = 300 bytes.
    if (length_ == 0 ||
        !ParseContentRange(platform::FindHeader(headers, "Content-Range"), &first, &last, &total) ||
        first != length_ || (has_length && announced != last - first + 1)) {
      return Refuse(Refusal::kBadRange);
    }
    if (total > target_.sizeLimit) return Refuse(Refusal::kTooLarge);
    uint64_t on_disk = 0;
    if (!fs_.NewAppendableFile(target_.partPath, &file_, &on_disk).ok()) return Refuse(Refusal::kLocalFault);
    // The file must still have the size that was hashed; otherwise the new bytes would land at
    // another offset than the digest assumes.
    if (on_disk != length_) return Refuse(Refusal::kBadRange);
    expectedEnd_ = total;  // an answer that ends before the object does is continued
    if (target_.objectSize) target_.objectSize(total);
    return true;
  }

  // Records the reason and returns false, the receiver's signal to stop, so callers can return its
  // result directly.
  bool Refuse(Refusal refusal) {
    refusal_ = refusal;
    return false;
  }

  void RestartHash() {
    hasher_.reset();
    hasher_ = std::make_unique<BodyHasher>(target_.hashPrefix);
  }

  // Whether the body on disk can be continued: a plain file of its own (a planted link, or a
  // second name of a file elsewhere, is started over instead, and so removed).
  bool IsContinuable() {
    std::unique_ptr<platform::WritableFile> probe;
    uint64_t size = 0;
    return fs_.NewAppendableFile(target_.partPath, &probe, &size).ok() && probe->Close().ok();
  }

  // Hashes the body already on disk; false when it cannot be read.
  bool HashExistingBody() {
    RestartHash();
    uint64_t total = 0;
    if (!HashFileInto(fs_, target_.partPath, target_.sizeLimit, hasher_->Drained(), &total)) return false;
    length_ = total;
    Report();
    return total > 0;
  }

  void Report() {
    if (progress_) progress_(length_);
  }

  FileSystem& fs_;
  const ObjectSource& source_;
  const ObjectTarget& target_;
  const FetchProgress& progress_;
  std::unique_ptr<BodyHasher> hasher_;
  std::unique_ptr<WritableFile> file_;
  std::string etag_;
  uint64_t length_ = 0;
  uint64_t fetched_ = 0;
  uint64_t expectedEnd_ = 0;
  Refusal refusal_ = Refusal::kNone;
};

double SecondsSince(platform::Env& env, int64_t startNanos) {
  return static_cast<double>(env.NowNanos() - startNanos) / 1e9;
}

void LogAttempt(UpdateLog* log, const ObjectSource& source, int32_t attempt, const char* outcome,
                const Status& status, uint64_t bytes, int64_t startNanos, const std::string& detail) {
  LogEntry entry;
  entry.step = "fetch " + source.key;
  entry.outcome = outcome;
  AddStatusToLogEntry(status, &entry);
  entry.bytes = static_cast<int64_t>(bytes);
  entry.seconds = SecondsSince(*source.options.env, startNanos);
  entry.region = source.region;
  entry.attempt = attempt;
  entry.detail = detail;
  LogStep(log, entry);
}

}  // namespace

void LogClockCorrection(UpdateLog* log, const ObjectSource& source) {
  int64_t offset = 0;
  if (!source.options.clock->TakeCorrection(&offset)) return;
  LogEntry entry;
  entry.step = "clock";
  entry.outcome = "corrected";
  entry.region = source.region;
  entry.detail = "the store refused the request's date: this machine's clock is " +
                 std::to_string(offset < 0 ? -offset : offset) + " s " +
                 (offset < 0 ? "ahead of" : "behind") +
                 " the store's; requests are signed again with the store's time";
  LogStep(log, entry);
}

bool IsPassingFailure(const Status& status) {
  switch (status.code()) {
    case Status::Code::kConnect:
    case Status::Code::kTransfer:
    case Status::Code::kTimeout:
    case Status::Code::kCutShort:
      return true;
    case Status::Code::kHttpError: {
      const int32_t http = status.http_status();
      return http == 408 || http == 429 || (http >= 500 && http <= 599);
    }
    default:
      return false;
  }
}

void AddStatusToLogEntry(const Status& status, LogEntry* entry) {
  // A failure without an answer is named by the service code alone.
  const bool answered = status.ok() || status.IsHttpError();
  entry->httpStatus = answered ? status.http_status() : 0;
  entry->errorCode = status.service_code();
  entry->requestId = status.request_id();
}

bool WaitBeforeAttempt(platform::Env& env, const RetryPolicy& policy, int32_t attempt,
                       const platform::CancelSignal* cancel) {
  // WaitFor's result is inverted: false here means that the wait was cancelled, and the fetch loop
  // stops on it.
  return !env.WaitFor(policy.BackoffBefore(attempt), cancel);
}

bool HashFileInto(FileSystem& fs, const std::string& path, uint64_t limit, platform::Sha256Hasher* hasher,
                  uint64_t* size) {
  std::unique_ptr<platform::ReadableFile> file;
  if (!fs.NewReadableFile(path, &file).ok()) return false;
  std::unique_ptr<uint8_t[]> piece(new uint8_t[kHashPieceSize]);
  *size = 0;
  for (;;) {
    size_t got = 0;
    if (!file->Read(piece.get(), kHashPieceSize, &got).ok()) return false;
    if (got == 0) return true;
    hasher->Update(piece.get(), got);
    *size += got;
    // Tested after each piece, so reading stops soon after the limit is passed, even in a file
    // that grows meanwhile. A file of exactly `limit` bytes is accepted.
    if (*size > limit) return false;
  }
}

uint32_t RetryPolicy::BackoffBefore(int32_t attempt) const {
  // The first attempt has no delay. With delays {1000, 5000}, attempt 2 waits 1000 ms, attempt 3
  // waits 5000 ms, and later ones repeat the last entry.
  if (backoffMillis.empty() || attempt < 2) return 0;
  const size_t index = static_cast<size_t>(attempt - 2);
  return backoffMillis[index < backoffMillis.size() ? index : backoffMillis.size() - 1];
}

// Both removals are best effort. Adopt needs the two files together, so one left behind alone is
// not continued.
void DiscardPartialObject(FileSystem& fs, const ObjectTarget& target) {
  fs.RemoveFile(target.partPath);
  fs.RemoveFile(target.resumePath);
}

FetchResult FetchObjectToFile(FileSystem& fs, const ObjectSource& source, const ObjectTarget& target,
                              const RetryPolicy& policy, const platform::CancelSignal* cancel,
                              const FetchProgress& progress, UpdateLog* log) {
  FetchResult result;
  PartFile part(fs, source, target, progress);
  part.Adopt();
  result.resumedFrom = part.length();
  bool wait_first = false;

  for (int32_t attempt = 1; attempt <= policy.maxAttempts; ++attempt) {
    if (wait_first && !WaitBeforeAttempt(*source.options.env, policy, attempt, cancel)) {
      result.outcome = FetchOutcome::kCancelled;
      break;
    }
    wait_first = false;
    if (cancel != nullptr && cancel->IsCancelled()) {
      result.outcome = FetchOutcome::kCancelled;
      break;
    }
    const int64_t start = source.options.env->NowNanos();
    const uint64_t fetched_before = part.fetched();
    const uint64_t starting_at = part.length();
    part.BeginAttempt();
    Status status =
        StreamObject(source.options, source.bucket, source.key, part.RequestHeaders(), part, cancel);
    LogClockCorrection(log, source);
    result.lastStatus = status;
    const uint64_t bytes = part.fetched() - fetched_before;
    const std::string from = "from " + std::to_string(starting_at);

    if (status.ok() && !part.rangeIncomplete()) {
      // A complete body is flushed before it is trusted.
      const Status synced = part.SyncAndClose();
      if (!synced.ok()) {
        LogAttempt(log, source, attempt, "disk-fault", status, bytes, start, synced.message());
        result.outcome = FetchOutcome::kLocalFault;
        break;
      }
      LogAttempt(log, source, attempt, "ok", status, bytes, start, from);
      result.outcome = FetchOutcome::kComplete;
      result.digest = part.Digest();
      break;
    }
    part.EndAttempt();
    if (status.ok()) {  // a range answer that ended before the object's end
      LogAttempt(log, source, attempt, "retry", status, bytes, start, from + ", range ended early");
      wait_first = true;
      continue;
    }
    if (status.IsCancelled()) {
      LogAttempt(log, source, attempt, "cancelled", status, bytes, start, from);
      result.outcome = FetchOutcome::kCancelled;
      break;
    }
    const Refusal refusal = status.IsRefused() ? part.refusal() : Refusal::kNone;
    if (refusal == Refusal::kTooLarge || status.IsTooLarge()) {
      LogAttempt(log, source, attempt, "too-large", status, bytes, start,
                 "limit " + std::to_string(target.sizeLimit));
      DiscardPartialObject(fs, target);
      result.outcome = FetchOutcome::kTooLarge;
      break;
    }
    if (refusal == Refusal::kLocalFault) {
      LogAttempt(log, source, attempt, "disk-fault", status, bytes, start, from);
      result.outcome = FetchOutcome::kLocalFault;
      break;
    }
    if (refusal == Refusal::kBadRange || status.http_status() == 412 || status.http_status() == 416) {
      // The object is not the one the body on disk belongs to, or the answer does not continue it.
      LogAttempt(log, source, attempt, "restart", status, bytes, start, from);
      part.StartOver();
      continue;
    }
    if (!IsPassingFailure(status)) {
      LogAttempt(log, source, attempt, "failed", status, bytes, start, from);
      result.outcome = FetchOutcome::kUnavailable;
      break;
    }
    LogAttempt(log, source, attempt, attempt < policy.maxAttempts ? "retry" : "failed", status, bytes, start,
               from);
    wait_first = true;
    result.outcome = FetchOutcome::kUnavailable;
  }
  result.size = part.length();
  result.fetchedBytes = part.fetched();
  result.etag = part.etag();
  return result;
}

}  // namespace qx
