#include "update_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "connection.h"
#include "metrics.h"

namespace qx::server {
namespace {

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
  } else if (inet_pton(AF_INET6, address_text.c_str(),
                       &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr) == 1) {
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
    std::fprintf(stderr, "qxserver: cannot listen on %s:%u: %s\n", address_text.c_str(), port,
                 std::strerror(errno));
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
  ReportDropped(shared.log.counts().dropped(), "profile lines (the profile file does not keep up)",
                &reported->lines);
  ReportDropped(shared.db.counts().dropped(),
                "profile rows (the profile database does not keep up or is away)", &reported->rows);
}

// " profile_rows_dropped N" when a database is used, for the statistics and summary lines.
std::string DatabaseDrops(const Shared& shared) {
  return shared.db.enabled() ? " profile_rows_dropped " + std::to_string(shared.db.counts().dropped()) : "";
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
  snapshot.profilesQueued = shared.log.counts().queued();
  snapshot.profilesWritten = shared.log.counts().written();
  snapshot.profilesDropped = shared.log.counts().dropped();
  snapshot.database = shared.db.enabled();
  snapshot.rowsQueued = shared.db.counts().queued();
  snapshot.rowsWritten = shared.db.counts().written();
  snapshot.rowsDropped = shared.db.counts().dropped();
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

int RunUpdateServer(const ServerOptions& options) {
  // SIGINT and SIGTERM arrive as readable data; every thread started later (the
  // profile writer, the workers) blocks them too.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Shared shared{
      options,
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
        if (!options.manifestPath.empty())
          CheckManifest(options.manifestPath, &manifest_text, &shared.offers);
        ReportDroppedProfiles(shared, &reported_drops);
        if (options.statsSeconds && elapsed % options.statsSeconds == 0) {
          std::printf("clients %llu hellos %llu heartbeats %llu dropped %llu profiles_dropped %llu%s\n",
                      static_cast<unsigned long long>(shared.stats.connected.load()),
                      static_cast<unsigned long long>(shared.stats.hellos.load()),
                      static_cast<unsigned long long>(shared.stats.heartbeats.load()),
                      static_cast<unsigned long long>(shared.stats.dropped.load()),
                      static_cast<unsigned long long>(shared.log.counts().dropped()),
                      DatabaseDrops(shared).c_str());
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
  std::printf(
      "stopped: accepted %llu hellos %llu heartbeats %llu repeated_hellos %llu profiles_dropped %llu "
      "close_notices %llu%s\n",
      static_cast<unsigned long long>(shared.stats.accepted.load()),
      static_cast<unsigned long long>(shared.stats.hellos.load()),
      static_cast<unsigned long long>(shared.stats.heartbeats.load()),
      static_cast<unsigned long long>(shared.stats.repeatedHellos.load()),
      static_cast<unsigned long long>(shared.log.counts().dropped()),
      static_cast<unsigned long long>(shared.stats.closeNotices.load()), DatabaseDrops(shared).c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace qx::server
