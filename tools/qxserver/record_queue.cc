/*
 * Hands records from the calling threads to one writer thread, which runs the owner's callbacks.
 * Push and Close change the shared state under lock_ and signal wake_; WriteLoop takes all that
 * waits and runs the callbacks with the lock released, so a slow write does not block Push.
 * Records pushed before Start count as dropped.
 */
#include "record_queue.h"

#include <chrono>

namespace qx::server {

RecordQueue::RecordQueue(size_t capacity, WriteBatch write, Idle idle)
    : capacity_(capacity), write_(std::move(write)), idle_(std::move(idle)) {}

RecordQueue::~RecordQueue() { Close(); }

void RecordQueue::Start() {
  std::lock_guard<std::mutex> hold(lock_);
  started_ = true;
  writer_ = std::thread([this] { WriteLoop(); });
}

void RecordQueue::Push(HelloRecord record) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (closing_ || !started_ || waiting_.size() >= capacity_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    waiting_.push_back(std::move(record));
    queued_.fetch_add(1, std::memory_order_relaxed);
  }
  wake_.notify_one();
}

void RecordQueue::Close() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    closing_ = true;
  }
  wake_.notify_one();
  // A second Close, such as the destructor's after an explicit one, finds nothing to join.
  if (writer_.joinable()) writer_.join();
}

// Takes every waiting record at once, so a burst of Hellos costs one write.
void RecordQueue::WriteLoop() {
  std::deque<HelloRecord> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(lock_);
      const bool woken =
          wake_.wait_for(hold, std::chrono::seconds(1), [this] { return closing_ || !waiting_.empty(); });
      if (!woken) {
        hold.unlock();
        if (idle_) idle_();
        continue;
      }
      if (waiting_.empty()) return;  // closing, and everything is written
      // The batch no longer counts towards capacity_: with a capacity of 1000, another 1000 may
      // wait while 1000 are being written.
      batch.swap(waiting_);
    }
    const bool stored = write_(batch);
    (stored ? written_ : dropped_).fetch_add(batch.size(), std::memory_order_relaxed);
    batch.clear();
  }
}

}  // namespace qx::server
