// The profile database as the server writes it: rows go through a record queue to a writer
// thread that inserts each batch in one transaction. A database that goes away loses rows, never
// clients: the rows of a failed batch count as dropped, and the writer connects again after a
// back-off that doubles up to a few seconds, dropping what comes meanwhile. While no rows come the
// writer asks the database every few seconds whether it still answers, so readiness stays true to it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "profile_store.h"
#include "record_queue.h"

namespace qx::server {

class ProfileDb {
 public:
  static constexpr std::chrono::milliseconds kFirstBackoff{100};
  static constexpr std::chrono::milliseconds kLongestBackoff{5000};
  static constexpr std::chrono::seconds kPingEvery{5};

  // Nothing is recorded with an empty `url`. `instance` names this server in every row.
  ProfileDb(const std::string& url, const std::string& instance, size_t capacity);
  ~ProfileDb();
  ProfileDb(const ProfileDb&) = delete;
  ProfileDb& operator=(const ProfileDb&) = delete;

  bool enabled() const { return !url_.empty(); }

  // Connects and creates the schema, then starts the writer; false with the reason when the
  // first connection fails (a server should not start with a database it cannot reach).
  bool Open(std::string* error);

  // Queues one Hello's row (any thread, never waits on the database); a full queue drops it.
  void Record(const HelloRecord& record);

  // Writes what waits (if the database answers) and ends the thread.
  void Close() { queue_.Close(); }

  // Whether the database answered the last write, reconnection or ping (any thread).
  bool reachable() const { return reachable_.load(std::memory_order_relaxed); }

  // Rows queued, committed, and dropped (the queue was full, or the batch failed).
  const RecordQueue& counts() const { return queue_; }

 private:
  bool WriteRows(const std::deque<HelloRecord>& batch);
  bool Reconnect();
  void Lost(const std::string& error);
  void Idle();

  const std::string url_;
  const std::string instance_;
  std::unique_ptr<ProfileStore> store_;  // the writer thread's alone once it runs
  std::chrono::milliseconds backoff_ = kFirstBackoff;
  std::chrono::steady_clock::time_point next_attempt_{};
  std::chrono::steady_clock::time_point last_answer_{};
  std::atomic<bool> reachable_{false};
  RecordQueue queue_;
};

}  // namespace qx::server
