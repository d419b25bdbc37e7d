/*
 * Keeps one database connection for the queue's writer thread and stores the batches it hands
 * over. Once Open has connected and started the queue, WriteRows runs when records wait and Idle
 * when none came for about a second. An empty store_ means the database is lost: Lost sets that
 * state and the time of the next attempt, and both callbacks leave it through Reconnect.
 */
#include "profile_db.h"

#include <algorithm>
#include <cstdio>

#include "server_log.h"

namespace qx::server {

ProfileDb::ProfileDb(const std::string& url, const std::string& instance, size_t capacity)
    : url_(url),
      instance_(instance),
      queue_(
          capacity, [this](const std::deque<HelloRecord>& batch) { return WriteRows(batch); },
          [this] { Idle(); }) {}

ProfileDb::~ProfileDb() { Close(); }

bool ProfileDb::Open(std::string* error) {
  store_ = ConnectProfileStore(url_, error);
  if (!store_ || !store_->CreateSchema(error)) return false;
  last_answer_ = std::chrono::steady_clock::now();
  reachable_.store(true);
  // Started last, because from here on the writer thread uses store_ and last_answer_ without a
  // lock.
  queue_.Start();
  return true;
}

void ProfileDb::Record(const HelloRecord& record) {
  if (enabled()) queue_.Push(record);
}

bool ProfileDb::WriteRows(const std::deque<HelloRecord>& batch) {
  if (!store_ && !Reconnect()) return false;
  std::string error;
  if (store_->InsertRows(batch, instance_, &error)) {
    last_answer_ = std::chrono::steady_clock::now();
    return true;
  }
  Lost(error);
  return false;
}

// Connects again once the back-off has passed; before that, batches fail at once.
bool ProfileDb::Reconnect() {
  if (std::chrono::steady_clock::now() < next_attempt_) return false;
  std::string error;
  store_ = ConnectProfileStore(url_, &error);
  if (!store_ || !store_->CreateSchema(&error)) {
    Lost(error);
    return false;
  }
  backoff_ = kFirstBackoff;
  last_answer_ = std::chrono::steady_clock::now();
  reachable_.store(true);
  LogError("qxserver: the profile database %s is back; rows are written again", MaskedUrl(url_).c_str());
  return true;
}

void ProfileDb::Lost(const std::string& error) {
  // Logged when a live connection breaks; later attempts that cannot connect find store_ empty and
  // the back-off already raised, so they stay silent.
  if (store_ || backoff_ == kFirstBackoff) {
    LogError("qxserver: the profile database %s failed: %s; rows are dropped until it is back",
             MaskedUrl(url_).c_str(), error.c_str());
  }
  reachable_.store(false);
  store_.reset();
  next_attempt_ = std::chrono::steady_clock::now() + backoff_;
  // Successive failures wait 100, 200, 400, 800, 1600, 3200 and then 5000 ms, as 6400 is capped.
  backoff_ = std::min(backoff_ * 2, kLongestBackoff);
}

// With nothing to write: connects again when the database was lost, or asks it whether it still
// answers when it has said nothing for a while.
void ProfileDb::Idle() {
  if (!store_) {
    Reconnect();
    return;
  }
  // A successful write also renews last_answer_, so a database busy with rows is not pinged.
  if (std::chrono::steady_clock::now() - last_answer_ < kPingEvery) return;
  std::string error;
  if (store_->Ping(&error)) {
    last_answer_ = std::chrono::steady_clock::now();
    return;
  }
  Lost(error);
}

}  // namespace qx::server
