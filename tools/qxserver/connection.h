// The connections: each worker thread runs its own epoll loop over the clients handed to it and
// alone touches them; a client's stream goes Hello, VersionOffer, Heartbeats until it ends, is
// found malformed or silent, or the server stops and says goodbye with a CloseNotice.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "address_counts.h"
#include "manifest.h"
#include "profile_db.h"
#include "profile_log.h"
#include "update_server.h"

namespace qx::server {

// What the acceptor and every worker share.
struct Shared {
  const ServerOptions& options;
  OfferBoard offers;
  ProfileLog log;
  ProfileDb db;
  AddressCounts sources;
  ServerStats stats;
};

// Whether a Hello's profile is what an updater sends: the fixed byte 2, the tag "update" and at
// least one processor. Any other is answered as usual but counted apart, not as a machine.
bool IsUpdaterProfile(const MachineProfile& profile);

// A timer descriptor that becomes readable every `seconds`.
int PeriodicTimer(int seconds);

// Reads an eventfd or timerfd to zero; returns the count it held (a timer's expirations).
uint64_t DrainCounter(int fd);

struct Client;

// A worker thread: one epoll loop over the clients handed to it, which it alone touches.
// Readiness is edge-triggered; a client's bytes are read until a short read.
class Worker {
 public:
  explicit Worker(Shared& shared);
  ~Worker();

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }

  // Hands a connected socket, admitted for `source` (SourceKey), to this worker (any thread).
  void Hand(int fd, uint64_t source);

  // How late this loop handled its last tick, and the latest it has ever handled one (any thread).
  int64_t lastLagNanos() const { return last_lag_nanos_.load(std::memory_order_relaxed); }
  int64_t maxLagNanos() const { return max_lag_nanos_.load(std::memory_order_relaxed); }

  // Sends every client a CloseNotice, closes them and ends the thread.
  void StopAndJoin();

 private:
  void Watch(int fd, void* tag);

  void Wake();

  void Run();

  // The lag of the event loop: how long after the oldest unhandled expiry of the tick timer the
  // loop came to it. A loop busy with clients, or starved of a processor, comes late.
  void MeasureLag();

  void AdoptWaiting();

  void Readable(Client* client);

  bool Consume(Client* client, const uint8_t* data, size_t length);

  // One Hello per connection: its profile is recorded and answered with the offer. A second
  // Hello ends the connection unrecorded, so one client cannot fill the profile file.
  bool OnHello(Client* client);

  void Record(const Client* client, const std::string& release);

  void Drop(Client* client);

  void DropSilentClients();

  void SayGoodbye();

  Shared& shared_;
  int epoll_;
  int inbox_event_;
  int tick_;
  const std::chrono::steady_clock::time_point tick_armed_;
  uint64_t ticks_handled_ = 0;
  std::atomic<int64_t> last_lag_nanos_{0};
  std::atomic<int64_t> max_lag_nanos_{0};
  std::thread thread_;
  std::mutex inbox_lock_;
  std::vector<std::pair<int, uint64_t>> inbox_;
  std::atomic<bool> stopping_{false};
  Client* head_ = nullptr;
  uint32_t seconds_ = 0;
  uint8_t buffer_[4096];
};

}  // namespace qx::server
