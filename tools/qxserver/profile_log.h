// The file of machine profiles, one JSON line per recorded Hello, written through a record queue
// so that a slow disk never holds up the event loops.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "record_queue.h"

namespace qx::server {

class ProfileLog {
 public:
  // Nothing is recorded with an empty `path`. `capacity` is the most lines that wait at once.
  ProfileLog(const std::string& path, size_t capacity);
  ~ProfileLog();  // writes what waits, then ends the thread
  ProfileLog(const ProfileLog&) = delete;
  ProfileLog& operator=(const ProfileLog&) = delete;

  // False when a path was given and the file cannot be opened for appending.
  bool ok() const { return !enabled_ || file_ != nullptr; }
  bool enabled() const { return enabled_; }

  // Queues one Hello's line (any thread, never waits on the file); a full queue drops it.
  void Record(const HelloRecord& record);

  // Opens the file by its path again (after a log rotation moved it away): later lines go to the
  // file now at the path. False, with the old file kept, when the path cannot be opened.
  bool Reopen();

  // Writes what waits and ends the thread; later Records are dropped.
  void Close() { queue_.Close(); }

  // Lines queued, written, and dropped (the queue was full, or the write failed).
  const RecordQueue& counts() const { return queue_; }

 private:
  bool WriteLines(const std::deque<HelloRecord>& batch);

  const std::string path_;
  const bool enabled_;
  std::mutex file_lock_;  // the writer thread's batch against a reopen
  std::FILE* file_ = nullptr;
  std::string text_;  // the batch's lines, reused
  RecordQueue queue_;
};

}  // namespace qx::server
