// A resumable download of one storage object into a file: the body is written as it arrives,
// hashed as it is written, bounded in size, and continued with a range request after a break.
// What a later run needs to continue (object key and ETag) is kept in a small file beside it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "log/update_log.h"
#include "platform/cancel.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/status.h"
#include "storage/client.h"

namespace qx {

// How hard a download tries before it gives up on a source.
struct RetryPolicy {
  int32_t maxAttempts = 5;
  // The wait before attempt 2, 3, ...; the last value repeats.
  std::vector<uint32_t> backoffMillis = {1000, 2000, 4000, 8000};

  uint32_t BackoffBefore(int32_t attempt) const;
};

// Where one object is fetched from.
struct ObjectSource {
  StorageOptions options;
  std::string bucket;
  std::string key;
  std::string region;  // for the log: "cn" or "hk"
};

// The file an object goes into, and what bounds it.
struct ObjectTarget {
  std::string partPath;    // the growing body
  std::string resumePath;  // object key and ETag of the body so far
  uint64_t sizeLimit = 0;  // a body longer than this is refused
  // The SHA-256 covers `hashPrefix` followed by the body.
  std::string hashPrefix;
  // When set, told the whole object's size whenever an answer states it.
  std::function<void(uint64_t objectSize)> objectSize;
};

// Branches of the fetch rather than failures: each leaves the part file in another state.
enum class FetchOutcome {
  kComplete,     // the whole body is in the part file, flushed
  kCancelled,    // stopped by the cancel signal; the part file stays for a later run
  kUnavailable,  // the source did not deliver after its attempts (or refused: 403, 404, ...)
  kTooLarge,     // the body passed its size limit; the part file is removed
  kLocalFault,   // the part file could not be written (a full disk); it stays as it was
};

struct FetchResult {
  FetchOutcome outcome = FetchOutcome::kUnavailable;
  platform::Status lastStatus;      // of the last request
  uint64_t size = 0;                // of the body in the part file
  uint64_t fetchedBytes = 0;        // body bytes received over the network by this call
  uint64_t resumedFrom = 0;         // bytes that were already on disk when this call started
  platform::Sha256Digest digest{};  // of hashPrefix ‖ body, when complete
  std::string etag;                 // of the object the body is of, when the store named one
};

// Answers and transfer failures that a later attempt may get past: breaks, time-outs, a refused
// or unreachable connection, 408, 429 and 5xx. Not a name without an address nor a certificate
// that does not verify, nor any other answer (403, 404): retrying cannot mend those within a run.
bool IsPassingFailure(const platform::Status& status);

// Logs, once per correction, that the store refused a request's date and by how much this
// machine's clock is off (see StoreClock).
void LogClockCorrection(UpdateLog* log, const ObjectSource& source);

// Puts a request's status into a line of update.log: its HTTP status when the service answered,
// its error code and request id.
void AddStatusToLogEntry(const platform::Status& status, LogEntry* entry);

// Waits out the back-off before `attempt` (nothing before the first); false when `cancel` fired
// meanwhile.
bool WaitBeforeAttempt(platform::Env& env, const RetryPolicy& policy, int32_t attempt,
                       const platform::CancelSignal* cancel);

// Feeds the file at `path` to `hasher` piece by piece; false when it cannot be read or grows past
// `limit` bytes. `*size` receives the bytes hashed.
bool HashFileInto(platform::FileSystem& fs, const std::string& path, uint64_t limit,
                  platform::Sha256Hasher* hasher, uint64_t* size);

// Called with the length of the body on disk whenever it changes.
using FetchProgress = std::function<void(uint64_t bodyBytes)>;

// Fetches `source` into `target.partPath`, continuing a body that a previous attempt or run left
// when its resume file names the same key. A 200 answer to a range request, a 412 (the object
// changed) or a 416 starts the body again from zero. Breaks (reset, cut short, stall, 5xx, no
// connection) are retried after the policy's back-off, up to its attempts; other answers end
// the source at once. Every wait stops at once when `cancel` fires.
FetchResult FetchObjectToFile(platform::FileSystem& fs, const ObjectSource& source,
                              const ObjectTarget& target, const RetryPolicy& policy,
                              const platform::CancelSignal* cancel, const FetchProgress& progress,
                              UpdateLog* log = nullptr);

// Removes the part file and its resume file.
void DiscardPartialObject(platform::FileSystem& fs, const ObjectTarget& target);

}  // namespace qx
