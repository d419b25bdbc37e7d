#include "profile_log.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "profile_json.h"

namespace qx::server {

ProfileLog::ProfileLog(const std::string& path, size_t capacity)
    : enabled_(!path.empty()), capacity_(capacity) {
  if (!enabled_) return;
  file_ = std::fopen(path.c_str(), "a");
  if (file_ != nullptr) writer_ = std::thread([this] { WriteLoop(); });
}

ProfileLog::~ProfileLog() {
  Close();
  if (file_ != nullptr) std::fclose(file_);
}

void ProfileLog::Record(const std::string& peer, const uint8_t* profile, bool offered) {
  if (file_ == nullptr) return;
  Entry entry;
  entry.peer = peer;
  entry.offered = offered;
  entry.unixSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::memcpy(entry.profile.data(), profile, entry.profile.size());
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (closing_ || waiting_.size() >= capacity_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    waiting_.push_back(std::move(entry));
    queued_.fetch_add(1, std::memory_order_relaxed);
  }
  wake_.notify_one();
}

void ProfileLog::Close() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    closing_ = true;
  }
  wake_.notify_one();
  if (writer_.joinable()) writer_.join();
}

// Takes every waiting entry at once, formats them into one buffer and writes it with a single
// flush, so a burst of Hellos costs one write.
void ProfileLog::WriteLoop() {
  std::deque<Entry> batch;
  std::string text;
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(lock_);
      wake_.wait(hold, [this] { return closing_ || !waiting_.empty(); });
      if (waiting_.empty()) return;  // closing, and everything is written
      batch.swap(waiting_);
    }
    text.clear();
    for (const Entry& entry : batch) {
      text += ProfileJsonLine(entry.peer, entry.unixSeconds, entry.profile.data(), entry.offered);
      text += '\n';
    }
    const uint64_t lines = batch.size();
    batch.clear();
    // Lines of a write that failed (a full disk) are counted as dropped.
    const bool complete = std::fwrite(text.data(), 1, text.size(), file_) == text.size();
    (std::fflush(file_) == 0 && complete ? written_ : dropped_).fetch_add(lines, std::memory_order_relaxed);
  }
}

}  // namespace qx::server
