#include "update_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "metrics.h"
#include "profile_db.h"
#include "profile_log.h"

namespace qx::server {
namespace {

// The offer every worker answers with and the rollout that decides who gets it; replaced whole
// when the manifest changes, so a Hello sees the old release or the new one, never a mix.
struct Published {
  Offer offer;
  std::array<uint8_t, kVersionOfferSize> release{};
  std::array<uint8_t, kVersionOfferSize> noUpdate{};  // 0.0.0: every updater reads "no update"
};

class OfferBoard {
 public:
  explicit OfferBoard(const Offer& offer) { Set(offer); }
  void Set(const Offer& offer) {
    auto published = std::make_shared<Published>();
    published->offer = offer;
    published->release =
        EncodeVersionOffer({offer.major, offer.minor, offer.build, PackageSizeField(offer.sizeBytes)});
    published->noUpdate = EncodeVersionOffer({0, 0, 0, 0});
    std::lock_guard<std::mutex> hold(lock_);
    current_ = std::move(published);
  }
  std::shared_ptr<const Published> Get() const {
    std::lock_guard<std::mutex> hold(lock_);
    return current_;
  }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<const Published> current_;
};

struct Shared {
  const ServerOptions& options;
  OfferBoard offers;
  ProfileLog log;
  ProfileDb db;
  ServerStats stats;
};

// A timer descriptor that becomes readable every `seconds`.
int PeriodicTimer(int seconds) {
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  itimerspec period{};
  period.it_interval.tv_sec = seconds;
  period.it_value.tv_sec = seconds;
  timerfd_settime(fd, 0, &period, nullptr);
  return fd;
}

// Reads an eventfd or timerfd to zero; returns the count it held (a timer's expirations).
uint64_t DrainCounter(int fd) {
  uint64_t total = 0;
  uint64_t count;
  while (read(fd, &count, sizeof count) == sizeof count) total += count;
  return total;
}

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

// Whether this client is offered the release: inside the rollout, not paused.
bool OffersRelease(const Offer& offer, int fd, const uint8_t* profile) {
  const Rollout& rollout = offer.rollout;
  if (rollout.paused || rollout.basisPoints == 0) return false;
  if (rollout.basisPoints >= kRolloutBuckets) return true;
  return InsideRollout(rollout, RolloutBucket(rollout.seed, PeerAddress(fd), DecodeMachineProfile(profile)));
}

// One connection. Small on purpose, since an idle client costs this object and the kernel's
// socket: the Hello's buffer exists only while a Hello is read.
struct Client {
  int fd = -1;
  uint32_t lastHeard = 0;  // the worker's second count
  uint32_t heartbeats = 0;
  bool offered = false;
  ClientStreamParser parser;
  Client* prev = nullptr;
  Client* next = nullptr;
};

// A worker thread: one epoll loop over the clients handed to it, which it alone touches.
// Readiness is edge-triggered; a client's bytes are read until a short read.
class Worker {
 public:
  explicit Worker(Shared& shared)
      : shared_(shared),
        epoll_(epoll_create1(EPOLL_CLOEXEC)),
        inbox_event_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        tick_(PeriodicTimer(1)),
        tick_armed_(std::chrono::steady_clock::now()) {
    Watch(inbox_event_, &inbox_event_);
    Watch(tick_, &tick_);
  }
  ~Worker() {
    close(epoll_);
    close(inbox_event_);
    close(tick_);
  }

  void Start() { thread_ = std::thread([this] { Run(); }); }

  // Hands a connected socket to this worker (any thread).
  void Hand(int fd) {
    {
      std::lock_guard<std::mutex> hold(inbox_lock_);
      inbox_.push_back(fd);
    }
    Wake();
  }

  // How late this loop handled its last tick, and the latest it has ever handled one (any thread).
  int64_t lastLagNanos() const { return last_lag_nanos_.load(std::memory_order_relaxed); }
  int64_t maxLagNanos() const { return max_lag_nanos_.load(std::memory_order_relaxed); }

  // Sends every client a CloseNotice, closes them and ends the thread.
  void StopAndJoin() {
    stopping_.store(true);
    Wake();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Watch(int fd, void* tag) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = tag;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }

  void Wake() {
    uint64_t one = 1;
    ssize_t ignored = write(inbox_event_, &one, sizeof one);
    (void)ignored;
  }

  void Run() {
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

  // The lag of the event loop: how long after the oldest unhandled expiry of the tick timer the
  // loop came to it. A loop busy with clients, or starved of a processor, comes late.
  void MeasureLag() {
    const auto due = tick_armed_ + std::chrono::seconds(ticks_handled_ + 1);
    const int64_t lag =
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - due).count());
    ticks_handled_ += DrainCounter(tick_);
    last_lag_nanos_.store(lag, std::memory_order_relaxed);
    if (lag > max_lag_nanos_.load(std::memory_order_relaxed)) max_lag_nanos_.store(lag, std::memory_order_relaxed);
  }

  void AdoptWaiting() {
    std::vector<int> fds;
    {
      std::lock_guard<std::mutex> hold(inbox_lock_);
      fds.swap(inbox_);
    }
    for (int fd : fds) {
      auto* client = new Client;
      client->fd = fd;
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

  void Readable(Client* client) {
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

  bool Consume(Client* client, const uint8_t* data, size_t length) {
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

  // One Hello per connection: its profile is recorded and answered with the offer. A second
  // Hello ends the connection unrecorded, so one client cannot fill the profile file.
  bool OnHello(Client* client) {
    if (client->offered) {
      shared_.stats.repeatedHellos.fetch_add(1, std::memory_order_relaxed);
      Drop(client);
      return false;
    }
    shared_.stats.hellos.fetch_add(1, std::memory_order_relaxed);
    client->offered = true;
    const std::shared_ptr<const Published> published = shared_.offers.Get();
    const bool release = OffersRelease(published->offer, client->fd, client->parser.profile());
    Record(client, release);
    const auto& offer = release ? published->release : published->noUpdate;
    (release ? shared_.stats.releaseOffers : shared_.stats.noUpdateOffers).fetch_add(1, std::memory_order_relaxed);
    if (send(client->fd, offer.data(), offer.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(offer.size())) {
      Drop(client);
      return false;
    }
    return true;
  }

  void Record(const Client* client, bool offered) {
    if (!shared_.log.enabled() && !shared_.db.enabled()) return;
    HelloRecord record;
    record.peer = PeerText(client->fd);
    record.address = PeerAddress(client->fd);
    record.unixSeconds = UnixSecondsNow();
    record.offered = offered;
    std::memcpy(record.profile.data(), client->parser.profile(), record.profile.size());
    shared_.log.Record(record);
    shared_.db.Record(record);
  }

  void Drop(Client* client) {
    if (client->prev) client->prev->next = client->next;
    if (client->next) client->next->prev = client->prev;
    if (head_ == client) head_ = client->next;
    close(client->fd);
    shared_.stats.connected.fetch_sub(1, std::memory_order_relaxed);
    shared_.stats.dropped.fetch_add(1, std::memory_order_relaxed);
    delete client;
  }

  void DropSilentClients() {
    const uint32_t limit = shared_.options.idleSeconds;
    for (Client* client = head_; client;) {
      Client* next = client->next;
      // Ticks are whole seconds: more than `limit` ticks means at least `limit` seconds of silence.
      if (seconds_ - client->lastHeard > limit) Drop(client);
      client = next;
    }
  }

  void SayGoodbye() {
    const std::vector<uint8_t> notice = EncodeCloseNotice({});
    while (head_) {
      if (send(head_->fd, notice.data(), notice.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
          static_cast<ssize_t>(notice.size())) {
        shared_.stats.closeNotices.fetch_add(1, std::memory_order_relaxed);
      }
      Drop(head_);
    }
    std::lock_guard<std::mutex> hold(inbox_lock_);
    for (int fd : inbox_) close(fd);
    inbox_.clear();
  }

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
  std::vector<int> inbox_;
  std::atomic<bool> stopping_{false};
  Client* head_ = nullptr;
  uint32_t seconds_ = 0;
  uint8_t buffer_[4096];
};

// The listening socket, or -1 with a message on standard error.
int OpenListener(const std::string& address_text, uint16_t port, bool share_port, std::string* bound) {
  sockaddr_storage address{};
  socklen_t length;
  int family;
  if (inet_pton(AF_INET, address_text.c_str(), &reinterpret_cast<sockaddr_in*>(&address)->sin_addr) == 1) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, address_text.c_str(), &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr) == 1) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    std::fprintf(stderr, "qxserver: not an address: %s\n", address_text.c_str());
    return -1;
  }
  int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Several servers of one user may listen on the port; the kernel spreads connections over them.
  if (share_port) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, SOMAXCONN) != 0) {
    std::fprintf(stderr, "qxserver: cannot listen on %s:%u: %s\n", address_text.c_str(), port, std::strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  socklen_t got = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &got);
  uint16_t actual = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port)
                                      : ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  *bound = (family == AF_INET6 ? "[" + address_text + "]" : address_text) + ":" + std::to_string(actual);
  return fd;
}

// Says on standard error how many profile lines or rows have been dropped, when more than last said.
void ReportDropped(uint64_t dropped, const char* what, uint64_t* reported) {
  if (dropped == *reported) return;
  *reported = dropped;
  std::fprintf(stderr, "qxserver: %llu %s dropped so far\n", static_cast<unsigned long long>(dropped), what);
}

struct DropReports {
  uint64_t lines = 0;
  uint64_t rows = 0;
};

void ReportDroppedProfiles(const Shared& shared, DropReports* reported) {
  ReportDropped(shared.log.dropped(), "profile lines (the profile file does not keep up)", &reported->lines);
  ReportDropped(shared.db.dropped(), "profile rows (the profile database does not keep up or is away)",
                &reported->rows);
}

// " profile_rows_dropped N" when a database is used, for the statistics and summary lines.
std::string DatabaseDrops(const Shared& shared) {
  return shared.db.enabled() ? " profile_rows_dropped " + std::to_string(shared.db.dropped()) : "";
}

constexpr size_t kManifestLimit = 64 * 1024;

// The manifest's bytes, or false with the reason when it cannot be read or is too large.
bool ReadManifestText(const std::string& path, std::string* text, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open it";
    return false;
  }
  std::string bytes(kManifestLimit + 1, '\0');
  in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (bytes.size() > kManifestLimit) {
    *error = "larger than " + std::to_string(kManifestLimit) + " bytes";
    return false;
  }
  *text = std::move(bytes);
  return true;
}

// Compares the manifest's bytes with those last seen (a same-size edit within the file system's
// timestamp granularity is still seen) and takes a changed, valid manifest as the offer for the
// next Hellos, saying so on standard output. A changed manifest that is not valid is reported on
// standard error once and the offer stays as it was.
void CheckManifest(const std::string& path, std::string* last_seen, OfferBoard* offers) {
  std::string text;
  std::string error;
  if (!ReadManifestText(path, &text, &error)) {
    if (last_seen->empty() || (*last_seen)[0] != '\0') {
      std::fprintf(stderr, "qxserver: the manifest %s: %s; the offer stays as it was\n", path.c_str(), error.c_str());
      *last_seen = std::string(1, '\0');  // a text no manifest has: a later readable file counts as a change
    }
    return;
  }
  if (text == *last_seen) return;
  *last_seen = text;
  Offer offer;
  if (!ParseManifest(text, &offer, &error)) {
    std::fprintf(stderr, "qxserver: the manifest %s is not taken: %s; the offer stays as it was\n", path.c_str(),
                 error.c_str());
    return;
  }
  offers->Set(offer);
  std::printf("%s\n", OfferSummary(offer).c_str());
  std::fflush(stdout);
}

std::string Trim(const std::string& text) {
  size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

bool ParseUnsigned(const std::string& text, uint64_t limit, uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (result > (limit - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

MetricsSnapshot TakeSnapshot(const Shared& shared, const std::vector<std::unique_ptr<Worker>>& workers) {
  MetricsSnapshot snapshot;
  const ServerStats& stats = shared.stats;
  snapshot.connected = stats.connected.load();
  snapshot.accepted = stats.accepted.load();
  snapshot.hellos = stats.hellos.load();
  snapshot.releaseOffers = stats.releaseOffers.load();
  snapshot.noUpdateOffers = stats.noUpdateOffers.load();
  snapshot.repeatedHellos = stats.repeatedHellos.load();
  snapshot.heartbeats = stats.heartbeats.load();
  snapshot.malformed = stats.malformed.load();
  snapshot.closeNotices = stats.closeNotices.load();
  snapshot.profilesQueued = shared.log.queued();
  snapshot.profilesWritten = shared.log.written();
  snapshot.profilesDropped = shared.log.dropped();
  snapshot.database = shared.db.enabled();
  snapshot.rowsQueued = shared.db.queued();
  snapshot.rowsWritten = shared.db.written();
  snapshot.rowsDropped = shared.db.dropped();
  int64_t last = 0;
  int64_t most = 0;
  for (const auto& worker : workers) {
    last = std::max(last, worker->lastLagNanos());
    most = std::max(most, worker->maxLagNanos());
  }
  snapshot.loopLagSeconds = static_cast<double>(last) / 1e9;
  snapshot.maxLoopLagSeconds = static_cast<double>(most) / 1e9;
  return snapshot;
}

}  // namespace

std::string DefaultInstanceName() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "localhost");
  return std::string(host) + ":" + std::to_string(getpid());
}

bool ParseVersion(const std::string& text, Offer* offer) {
  uint64_t parts[3];
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = i < 2 ? text.find('.', start) : text.size();
    if (end == std::string::npos) return false;
    if (!ParseUnsigned(text.substr(start, end - start), UINT32_MAX, &parts[i])) return false;
    start = end + 1;
  }
  offer->major = static_cast<uint32_t>(parts[0]);
  offer->minor = static_cast<uint32_t>(parts[1]);
  offer->build = static_cast<uint32_t>(parts[2]);
  return true;
}

bool ParseManifest(const std::string& text, Offer* offer, std::string* error) {
  std::string ignored;
  std::string& why = error ? *error : ignored;
  Offer parsed;
  bool have_version = false;
  bool have_size = false;
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    line = Trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    const std::string at = "line " + std::to_string(number) + ": ";
    size_t equals = line.find('=');
    if (equals == std::string::npos) {
      why = at + "expected KEY = VALUE, got '" + line + "'";
      return false;
    }
    std::string key = Trim(line.substr(0, equals));
    std::string value = Trim(line.substr(equals + 1));
    if (key == "version") {
      if (!ParseVersion(value, &parsed)) {
        why = at + "version wants MAJOR.MINOR.BUILD, got '" + value + "'";
        return false;
      }
      have_version = true;
    } else if (key == "size_bytes") {
      if (!ParseUnsigned(value, UINT64_MAX / 1000, &parsed.sizeBytes)) {
        why = at + "size_bytes wants a number of bytes, got '" + value + "'";
        return false;
      }
      have_size = true;
    } else if (key == "rollout_percent") {
      if (!ParseRolloutPercent(value, &parsed.rollout.basisPoints)) {
        why = at + "rollout_percent wants a number from 0 to 100 (at most two decimals), got '" + value + "'";
        return false;
      }
    } else if (key == "rollout_seed") {
      parsed.rollout.seed = value;
    } else if (key == "paused") {
      if (value != "true" && value != "false") {
        why = at + "paused wants true or false, got '" + value + "'";
        return false;
      }
      parsed.rollout.paused = value == "true";
    } else {
      why = at + "unknown key '" + key + "'";
      return false;
    }
  }
  if (!have_version || !have_size) {
    why = have_version ? "size_bytes is missing" : "version is missing";
    return false;
  }
  *offer = parsed;
  return true;
}

std::string OfferSummary(const Offer& offer) {
  std::string text = "offer " + std::to_string(offer.major) + "." + std::to_string(offer.minor) + "." +
                     std::to_string(offer.build) + ", " + std::to_string(offer.sizeBytes) + " bytes, ";
  if (offer.rollout.paused) return text + "paused: offered to nobody";
  text += "to " + RolloutPercentText(offer.rollout.basisPoints) + " of machines";
  if (!offer.rollout.seed.empty()) text += " (seed '" + offer.rollout.seed + "')";
  return text;
}

int RunUpdateServer(const ServerOptions& options) {
  // SIGINT and SIGTERM arrive as readable data; every thread started later (the
  // profile writer, the workers) blocks them too.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Shared shared{options,
                OfferBoard(options.offer),
                ProfileLog(options.profilesPath, options.profileQueue),
                ProfileDb(options.profilesDb, options.instance.empty() ? DefaultInstanceName() : options.instance,
                          options.profileDbQueue),
                {}};
  if (!shared.log.ok()) {
    std::fprintf(stderr, "qxserver: cannot open %s for appending\n", options.profilesPath.c_str());
    return 1;
  }
  std::string db_error;
  if (shared.db.enabled() && !shared.db.Open(&db_error)) {
    std::fprintf(stderr, "qxserver: the profile database %s: %s\n", MaskedUrl(options.profilesDb).c_str(),
                 db_error.c_str());
    return 1;
  }
  std::string manifest_text;
  if (!options.manifestPath.empty()) {
    Offer offer;
    std::string error;
    if (!ReadManifestText(options.manifestPath, &manifest_text, &error) ||
        !ParseManifest(manifest_text, &offer, &error)) {
      std::fprintf(stderr, "qxserver: the manifest %s: %s\n", options.manifestPath.c_str(), error.c_str());
      return 1;
    }
    shared.offers.Set(offer);
  }

  std::string bound;
  int listener = OpenListener(options.address, options.port, true, &bound);
  if (listener < 0) return 1;
  std::string metrics_bound;
  int metrics_listener = -1;
  if (!options.metricsAddress.empty()) {
    metrics_listener = OpenListener(options.metricsAddress, options.metricsPort, false, &metrics_bound);
    if (metrics_listener < 0) {
      close(listener);
      return 1;
    }
  }

  unsigned count = options.workers ? options.workers : std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<Worker>> workers;
  for (unsigned i = 0; i < count; ++i) workers.push_back(std::make_unique<Worker>(shared));
  for (auto& worker : workers) worker->Start();

  std::printf("listening on %s\n", bound.c_str());
  if (metrics_listener >= 0) std::printf("metrics on http://%s/metrics\n", metrics_bound.c_str());
  std::fflush(stdout);

  int signals = signalfd(-1, &stop_signals, SFD_NONBLOCK | SFD_CLOEXEC);
  int housekeeping = PeriodicTimer(1);
  int loop = epoll_create1(EPOLL_CLOEXEC);
  for (int fd : {listener, signals, housekeeping}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    epoll_ctl(loop, EPOLL_CTL_ADD, fd, &event);
  }
  std::unique_ptr<MetricsEndpoint> metrics;
  if (metrics_listener >= 0) metrics = std::make_unique<MetricsEndpoint>(metrics_listener, loop);
  const std::function<std::string()> render = [&] { return RenderMetrics(TakeSnapshot(shared, workers)); };

  uint32_t elapsed = 0;
  DropReports reported_drops;
  size_t next_worker = 0;
  bool running = true;
  bool accept_paused = false;
  while (running) {
    epoll_event events[8];
    int ready = epoll_wait(loop, events, 8, -1);
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == signals) {
        running = false;
      } else if (fd == listener) {
        for (;;) {
          int client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (client < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
              // Out of descriptors: stop accepting until the next second instead of spinning.
              epoll_ctl(loop, EPOLL_CTL_DEL, listener, nullptr);
              accept_paused = true;
            }
            break;
          }
          int one = 1;
          setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          shared.stats.accepted.fetch_add(1, std::memory_order_relaxed);
          workers[next_worker]->Hand(client);
          next_worker = (next_worker + 1) % workers.size();
        }
      } else if (metrics && metrics->Owns(fd)) {
        metrics->Ready(fd, render);
      } else if (fd == housekeeping) {
        DrainCounter(housekeeping);
        ++elapsed;
        if (metrics) metrics->Sweep(elapsed);
        if (accept_paused) {
          epoll_event event{};
          event.events = EPOLLIN;
          event.data.fd = listener;
          epoll_ctl(loop, EPOLL_CTL_ADD, listener, &event);
          accept_paused = false;
        }
        if (!options.manifestPath.empty()) CheckManifest(options.manifestPath, &manifest_text, &shared.offers);
        ReportDroppedProfiles(shared, &reported_drops);
        if (options.statsSeconds && elapsed % options.statsSeconds == 0) {
          std::printf("clients %llu hellos %llu heartbeats %llu dropped %llu profiles_dropped %llu%s\n",
                      static_cast<unsigned long long>(shared.stats.connected.load()),
                      static_cast<unsigned long long>(shared.stats.hellos.load()),
                      static_cast<unsigned long long>(shared.stats.heartbeats.load()),
                      static_cast<unsigned long long>(shared.stats.dropped.load()),
                      static_cast<unsigned long long>(shared.log.dropped()), DatabaseDrops(shared).c_str());
          std::fflush(stdout);
        }
      }
    }
  }
  close(listener);
  metrics.reset();
  for (auto& worker : workers) worker->StopAndJoin();
  close(loop);
  close(signals);
  close(housekeeping);
  shared.log.Close();
  shared.db.Close();
  ReportDroppedProfiles(shared, &reported_drops);
  std::printf("stopped: accepted %llu hellos %llu heartbeats %llu repeated_hellos %llu profiles_dropped %llu "
              "close_notices %llu%s\n",
              static_cast<unsigned long long>(shared.stats.accepted.load()),
              static_cast<unsigned long long>(shared.stats.hellos.load()),
              static_cast<unsigned long long>(shared.stats.heartbeats.load()),
              static_cast<unsigned long long>(shared.stats.repeatedHellos.load()),
              static_cast<unsigned long long>(shared.log.dropped()),
              static_cast<unsigned long long>(shared.stats.closeNotices.load()), DatabaseDrops(shared).c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace qx::server
