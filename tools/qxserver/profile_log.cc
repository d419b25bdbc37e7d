/*
 * Appends recorded Hellos to a file as JSON lines. Record only queues; the writer thread formats a
 * batch in WriteLines and writes it under file_lock_, which Reopen takes to swap the file between
 * two batches. If the file could not be opened, the queue is not started and counts each record as
 * dropped.
 */
#include "profile_log.h"

#include "profile_json.h"

namespace qx::server {

ProfileLog::ProfileLog(const std::string& path, size_t capacity)
    : path_(path),
      enabled_(!path.empty()),
      queue_(capacity, [this](const std::deque<HelloRecord>& batch) { return WriteLines(batch); }) {
  if (!enabled_) return;
  file_ = std::fopen(path.c_str(), "a");
  if (file_ != nullptr) queue_.Start();
}

ProfileLog::~ProfileLog() {
  // The writer thread uses file_, so it must have ended before the file is closed.
  Close();
  if (file_ != nullptr) std::fclose(file_);
}

bool ProfileLog::Reopen() {
  if (file_ == nullptr) return !enabled_;
  // Opened before the lock is taken, so a failure leaves file_ untouched and a slow open does not
  // hold up the writer.
  std::FILE* fresh = std::fopen(path_.c_str(), "a");
  if (fresh == nullptr) return false;
  std::lock_guard<std::mutex> hold(file_lock_);
  std::fclose(file_);
  file_ = fresh;
  return true;
}

void ProfileLog::Record(const HelloRecord& record) {
  if (enabled_) queue_.Push(record);
}

// The batch's lines go out in one buffer with a single flush; a failed write (a full disk)
// loses the batch.
bool ProfileLog::WriteLines(const std::deque<HelloRecord>& batch) {
  text_.clear();
  for (const HelloRecord& record : batch) {
    text_ += ProfileJsonLine(record.peer, record.unixSeconds, record.profile.data(), record.release);
    text_ += '\n';
  }
  std::lock_guard<std::mutex> hold(file_lock_);
  const bool complete = std::fwrite(text_.data(), 1, text_.size(), file_) == text_.size();
  return std::fflush(file_) == 0 && complete;
}

}  // namespace qx::server
