// update.log in the installation folder: one line per step of a run (UTC time, step, outcome,
// HTTP status, the service's error code and request id, bytes, seconds, region, attempt), so
// that support can tell why an update did not happen. Never a secret or a signed URL. At most
// 1 MiB, with one older file "update.log.1".
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "platform/env.h"
#include "platform/fs.h"

namespace qx {

constexpr const char* kUpdateLogName = "update.log";
constexpr uint64_t kUpdateLogLimit = 1 << 20;

struct LogEntry {
  std::string step;     // e.g. "fetch-package"
  std::string outcome;  // e.g. "ok", "retry", "failed", "cancelled"
  int32_t httpStatus = 0;
  std::string errorCode;
  std::string requestId;
  int64_t bytes = -1;
  double seconds = -1;
  std::string region;
  int32_t attempt = 0;
  std::string detail;  // a short free text
};

// The line of an entry at `unixSeconds`, without its line end; fields that are unset are left
// out, and every value is cut to printable ASCII so a hostile answer cannot forge lines.
std::string FormatLogLine(const LogEntry& entry, int64_t unixSeconds);

class UpdateLog {
 public:
  // Writes through `env`'s files and stamps each line with its wall clock; `env` must outlive
  // the log.
  UpdateLog(platform::Env& env, std::string path, uint64_t limit = kUpdateLogLimit);

  // Appends the entry's line; when the file would pass its limit it first becomes path + ".1"
  // (replacing an older one). A log that cannot be written is not an error of the run.
  void Write(const LogEntry& entry);

 private:
  std::mutex lock_;
  platform::Env& env_;
  platform::FileSystem& fs_;
  std::string path_;
  uint64_t limit_;
};

// Writes the entry to `log`; nothing without one (tests, tools).
// An entry with a step, an outcome and a detail only.
inline LogEntry StepNote(std::string step, std::string outcome, std::string detail) {
  LogEntry entry;
  entry.step = std::move(step);
  entry.outcome = std::move(outcome);
  entry.detail = std::move(detail);
  return entry;
}

inline void LogStep(UpdateLog* log, const LogEntry& entry) {
  if (log != nullptr) log->Write(entry);
}

}  // namespace qx
