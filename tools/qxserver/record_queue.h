// A bounded queue of Hello records with a writer thread of its own, shared by the profile file
// and the profile database: the event loops hand records over and never wait on the writer.
// When the queue is full a record is dropped and counted, and the caller goes on at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "hello_record.h"

namespace qx::server {

class RecordQueue {
 public:
  // Writes one batch (every record that waited); true when all of it was stored. The records
  // of a batch that fails count as dropped.
  using WriteBatch = std::function<bool(const std::deque<HelloRecord>&)>;

  // Runs on the writer thread about once a second while nothing waits.
  using Idle = std::function<void()>;

  // `capacity` is the most records that wait at once.
  RecordQueue(size_t capacity, WriteBatch write, Idle idle = {});
  ~RecordQueue();  // writes what waits, then ends the thread
  RecordQueue(const RecordQueue&) = delete;
  RecordQueue& operator=(const RecordQueue&) = delete;

  void Start();

  // Queues a record (any thread, never waits on the writer); a full queue drops it.
  void Push(HelloRecord record);

  // Writes what waits and ends the thread; later records are dropped.
  void Close();

  uint64_t queued() const { return queued_.load(std::memory_order_relaxed); }
  uint64_t written() const { return written_.load(std::memory_order_relaxed); }
  // Dropped because the queue was full, or lost in a failed batch.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void WriteLoop();

  const size_t capacity_;
  const WriteBatch write_;
  const Idle idle_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<HelloRecord>
      waiting_;  // a deque frees its blocks as it empties: a burst leaves no buffer behind
  bool started_ = false;
  bool closing_ = false;
  std::atomic<uint64_t> queued_{0};
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> dropped_{0};
  std::thread writer_;
};

}  // namespace qx::server
