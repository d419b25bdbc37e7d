// The file of machine profiles, one JSON line per recorded Hello, written by a thread of its own
// so that a slow disk never holds up the event loops. Lines wait in a bounded queue: when it is
// full, the line is dropped and counted, and the caller goes on at once.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "link/machine_profile.h"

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

  // Queues the profile of one Hello and whether the client was offered the release (any
  // thread, never waits on the file); a full queue drops it.
  void Record(const std::string& peer, const uint8_t* profile, bool offered);

  // Writes what waits and ends the thread; later Records are dropped.
  void Close();

  uint64_t queued() const { return queued_.load(std::memory_order_relaxed); }
  uint64_t written() const { return written_.load(std::memory_order_relaxed); }
  // Lines dropped because the queue was full, or lost in a failed write.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    std::string peer;
    int64_t unixSeconds = 0;
    bool offered = false;
    std::array<uint8_t, kMachineProfileSize> profile{};
  };

  void WriteLoop();

  const bool enabled_;
  const size_t capacity_;
  std::FILE* file_ = nullptr;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Entry> waiting_;
  bool closing_ = false;
  std::atomic<uint64_t> queued_{0};
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> dropped_{0};
  std::thread writer_;
};

}  // namespace qx::server
