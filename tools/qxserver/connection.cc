#include "connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "link/wire.h"
#include "platform/clock.h"

namespace qx::server {
namespace {

// The address and port of the socket's peer as text; `unmap` writes an IPv4 client reached over
// an IPv6 socket as IPv4. False when the socket has no peer.
bool PeerParts(int fd, bool unmap, std::string* address, uint16_t* port, bool* v6) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
  char text[INET6_ADDRSTRLEN] = {};
  *v6 = peer.ss_family == AF_INET6;
  if (!*v6) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    *port = ntohs(v4->sin_port);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    *port = ntohs(in6->sin6_port);
    if (unmap && IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, in6->sin6_addr.s6_addr + 12, text, sizeof text);
      *v6 = false;
    } else {
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    }
  }
  *address = text;
  return true;
}

// "ADDRESS:PORT" or "[IPv6]:PORT" of the peer, as the profile file records it.
std::string PeerText(int fd) {
  std::string address;
  uint16_t port = 0;
  bool v6 = false;
  if (!PeerParts(fd, false, &address, &port, &v6)) return "?";
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// The peer's address without its port, as the rollout hashes it; an IPv4 client is the same
// machine whether it reached an IPv4 or a dual-stack IPv6 socket.
std::string PeerAddress(int fd) {
  std::string address;
  uint16_t port = 0;
  bool v6 = false;
  return PeerParts(fd, true, &address, &port, &v6) ? address : "?";
}

}  // namespace

bool IsUpdaterProfile(const MachineProfile& profile) {
  return profile.fixedByte == 2 && std::strcmp(profile.tag, kProfileTag) == 0 &&
         profile.processorCount != 0 && profile.procIdCount != 0;
}

int PeriodicTimer(int seconds) {
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  itimerspec period{};
  period.it_interval.tv_sec = seconds;
  period.it_value.tv_sec = seconds;
  timerfd_settime(fd, 0, &period, nullptr);
  return fd;
}

uint64_t DrainCounter(int fd) {
  uint64_t total = 0;
  uint64_t count;
  while (read(fd, &count, sizeof count) == sizeof count) total += count;
  return total;
}

// One connection. Small on purpose, since an idle client costs this object and the kernel's
// socket: the Hello's buffer exists only while a Hello is read.
struct Client {
  int fd = -1;
  uint32_t openedAt = 0;   // the worker's second count
  uint32_t lastHeard = 0;  // the worker's second count
  uint32_t heartbeats = 0;
  bool offered = false;
  uint64_t source = 0;  // its place in Shared::sources
  ClientStreamParser parser;
  Client* prev = nullptr;
  Client* next = nullptr;
};

Worker::Worker(Shared& shared)
    : shared_(shared),
      epoll_(epoll_create1(EPOLL_CLOEXEC)),
      inbox_event_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      tick_(PeriodicTimer(1)),
      tick_armed_(std::chrono::steady_clock::now()) {
  Watch(inbox_event_, &inbox_event_);
  Watch(tick_, &tick_);
}

Worker::~Worker() {
  close(epoll_);
  close(inbox_event_);
  close(tick_);
}

void Worker::Hand(int fd, uint64_t source) {
  {
    std::lock_guard<std::mutex> hold(inbox_lock_);
    inbox_.emplace_back(fd, source);
  }
  Wake();
}

void Worker::StopAndJoin() {
  stopping_.store(true);
  Wake();
  if (thread_.joinable()) thread_.join();
}

void Worker::Watch(int fd, void* tag) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = tag;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
}

void Worker::Wake() {
  uint64_t one = 1;
  ssize_t ignored = write(inbox_event_, &one, sizeof one);
  (void)ignored;
}

void Worker::Run() {
  epoll_event events[256];
  for (;;) {
    int count = epoll_wait(epoll_, events, 256, -1);
    if (count < 0 && errno != EINTR) break;
    bool inbox = false;
    bool tick = false;
    for (int i = 0; i < count; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &inbox_event_) {
        inbox = true;
      } else if (tag == &tick_) {
        tick = true;
      } else {
        Readable(static_cast<Client*>(tag));
      }
    }
    // Clients are dropped outside the batch only for their own events, so the sweep and
    // the shutdown run after it: no later event of the batch can name a freed client.
    if (tick) {
      MeasureLag();
      ++seconds_;
      DropSilentClients();
    }
    if (inbox) {
      DrainCounter(inbox_event_);
      if (stopping_.load()) {
        SayGoodbye();
        return;
      }
      AdoptWaiting();
    }
  }
}

void Worker::MeasureLag() {
  const auto due = tick_armed_ + std::chrono::seconds(ticks_handled_ + 1);
  const int64_t lag = std::max<int64_t>(
      0,
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - due).count());
  ticks_handled_ += DrainCounter(tick_);
  last_lag_nanos_.store(lag, std::memory_order_relaxed);
  if (lag > max_lag_nanos_.load(std::memory_order_relaxed))
    max_lag_nanos_.store(lag, std::memory_order_relaxed);
}

void Worker::AdoptWaiting() {
  std::vector<std::pair<int, uint64_t>> waiting;
  {
    std::lock_guard<std::mutex> hold(inbox_lock_);
    waiting.swap(inbox_);
  }
  for (const auto& [fd, source] : waiting) {
    auto* client = new Client;
    client->fd = fd;
    client->source = source;
    client->openedAt = seconds_;
    client->lastHeard = seconds_;
    client->next = head_;
    if (head_) head_->prev = client;
    head_ = client;
    shared_.stats.connected.fetch_add(1, std::memory_order_relaxed);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    event.data.ptr = client;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
      Drop(client);
    }
    // Registering reports bytes that came before it as a first edge.
  }
}

void Worker::Readable(Client* client) {
  for (;;) {
    ssize_t got = recv(client->fd, buffer_, sizeof buffer_, 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      Drop(client);
      return;
    }
    client->lastHeard = seconds_;
    if (!Consume(client, buffer_, static_cast<size_t>(got))) return;
    // A short read took all there was; later bytes raise a new edge.
    if (static_cast<size_t>(got) < sizeof buffer_) return;
  }
}

bool Worker::Consume(Client* client, const uint8_t* data, size_t length) {
  size_t at = 0;
  while (at < length) {
    size_t used = 0;
    switch (client->parser.Next(data + at, length - at, &used)) {
      case ClientStreamParser::Event::kNeedMore:
        break;
      case ClientStreamParser::Event::kHeartbeat:
        ++client->heartbeats;
        shared_.stats.heartbeats.fetch_add(1, std::memory_order_relaxed);
        break;
      case ClientStreamParser::Event::kHello:
        if (!OnHello(client)) return false;
        break;
      case ClientStreamParser::Event::kInvalid:
        shared_.stats.malformed.fetch_add(1, std::memory_order_relaxed);
        Drop(client);
        return false;
    }
    at += used;
  }
  return true;
}

bool Worker::OnHello(Client* client) {
  if (client->offered) {
    shared_.stats.repeatedHellos.fetch_add(1, std::memory_order_relaxed);
    Drop(client);
    return false;
  }
  shared_.stats.hellos.fetch_add(1, std::memory_order_relaxed);
  client->offered = true;
  const std::shared_ptr<const Published> published = shared_.offers.Get();
  const MachineProfile profile = DecodeMachineProfile(client->parser.profile());
  const Release* chosen =
      ChooseRelease(published->manifest, profile, [client] { return PeerAddress(client->fd); });
  const auto* entry =
      chosen ? &published->entries[static_cast<size_t>(chosen - published->manifest.releases.data())]
             : nullptr;
  if (IsUpdaterProfile(profile)) {
    Record(client, entry ? entry->version : std::string());
  } else {
    shared_.stats.malformedHellos.fetch_add(1, std::memory_order_relaxed);
  }
  if (entry) entry->offered->fetch_add(1, std::memory_order_relaxed);
  const auto& offer = entry ? entry->offer : published->noUpdate;
  (entry ? shared_.stats.releaseOffers : shared_.stats.noUpdateOffers)
      .fetch_add(1, std::memory_order_relaxed);
  if (send(client->fd, offer.data(), offer.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
      static_cast<ssize_t>(offer.size())) {
    Drop(client);
    return false;
  }
  return true;
}

void Worker::Record(const Client* client, const std::string& release) {
  if (!shared_.log.enabled() && !shared_.db.enabled()) return;
  HelloRecord record;
  record.peer = PeerText(client->fd);
  record.address = PeerAddress(client->fd);
  record.unixSeconds = platform::UnixSeconds();
  record.offered = !release.empty();
  record.release = release;
  std::memcpy(record.profile.data(), client->parser.profile(), record.profile.size());
  shared_.log.Record(record);
  shared_.db.Record(record);
}

void Worker::Drop(Client* client) {
  if (client->prev) client->prev->next = client->next;
  if (client->next) client->next->prev = client->prev;
  if (head_ == client) head_ = client->next;
  close(client->fd);
  shared_.sources.Release(client->source);
  shared_.stats.connected.fetch_sub(1, std::memory_order_relaxed);
  shared_.stats.dropped.fetch_add(1, std::memory_order_relaxed);
  delete client;
}

void Worker::DropSilentClients() {
  const uint32_t limit = shared_.options.idleSeconds;
  const uint32_t hello_limit = shared_.options.helloSeconds;
  for (Client* client = head_; client;) {
    Client* next = client->next;
    // Ticks are whole seconds: more than `limit` ticks means at least `limit` seconds of silence.
    if (seconds_ - client->lastHeard > limit) {
      Drop(client);
    } else if (!client->offered && seconds_ - client->openedAt > hello_limit) {
      shared_.stats.helloTimeouts.fetch_add(1, std::memory_order_relaxed);
      Drop(client);
    }
    client = next;
  }
}

void Worker::SayGoodbye() {
  const std::vector<uint8_t> notice = EncodeCloseNotice({});
  while (head_) {
    if (send(head_->fd, notice.data(), notice.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
        static_cast<ssize_t>(notice.size())) {
      shared_.stats.closeNotices.fetch_add(1, std::memory_order_relaxed);
    }
    Drop(head_);
  }
  std::lock_guard<std::mutex> hold(inbox_lock_);
  for (const auto& [fd, source] : inbox_) {
    close(fd);
    shared_.sources.Release(source);
  }
  inbox_.clear();
}

}  // namespace qx::server
