#include "update_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <thread>

#include "connection.h"
#include "metrics.h"
#include "server_log.h"

namespace qx::server {
namespace {

// The listening socket, or -1 with the reason logged. Only with `share_port` may other sockets
// (another server started on purpose) listen on the same port; otherwise a taken port is an error.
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
    LogError("qxserver: not an address: %s", address_text.c_str());
    return -1;
  }
  int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  // Binding again over connections of an earlier run still in TIME_WAIT; on Linux this does not let
  // two sockets listen on one port.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (share_port) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, SOMAXCONN) != 0) {
    const int why = errno;
    if (why == EADDRINUSE) {
      LogError("qxserver: cannot listen on %s:%u: address in use (another program listens on it%s)",
               address_text.c_str(), port, share_port ? " without --reuse-port" : "; --reuse-port shares it");
    } else {
      LogError("qxserver: cannot listen on %s:%u: %s", address_text.c_str(), port, std::strerror(why));
    }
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

// Descriptors the server keeps for itself beside its clients: the listeners, the metrics
// connections, each worker's epoll, eventfd and timer, the database, the files it opens.
uint64_t ReservedDescriptors(unsigned workers) {
  return 64 + MetricsEndpoint::kMaxConnections + 3 * uint64_t{workers};
}

// Raises the soft descriptor limit to the hard one; the limit now in force, with the reason
// logged when it could not be raised.
uint64_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur != limit.rlim_max) {
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      LogError("qxserver: cannot raise the descriptor limit from %llu to %llu: %s",
               static_cast<unsigned long long>(before), static_cast<unsigned long long>(limit.rlim_max),
               std::strerror(errno));
      limit.rlim_cur = before;
    }
  }
  return limit.rlim_cur == RLIM_INFINITY ? uint64_t{1} << 20 : static_cast<uint64_t>(limit.rlim_cur);
}

// Says on standard error how many profile lines or rows have been dropped, when more than last said.
void ReportDropped(uint64_t dropped, const char* what, uint64_t* reported) {
  if (dropped == *reported) return;
  *reported = dropped;
  LogError("qxserver: %llu %s dropped so far", static_cast<unsigned long long>(dropped), what);
}

// The totals last printed, kept by the caller from one tick to the next.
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
  // The leading space is part of the text because the formats put %s directly after the previous
  // number.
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
  snapshot.malformedHellos = stats.malformedHellos.load();
  snapshot.refusedPerAddress = stats.refusedPerAddress.load();
  snapshot.refusedFull = stats.refusedFull.load();
  snapshot.helloTimeouts = stats.helloTimeouts.load();
  snapshot.clientCapacity = shared.sources.capacity();
  snapshot.manifestLoads = stats.manifestLoads.load();
  snapshot.manifestFailures = stats.manifestFailures.load();
  snapshot.databaseReachable = shared.db.reachable();
  for (const Published::Entry& entry : shared.offers.Get()->entries) {
    const Rollout& rollout = entry.release.rollout;
    snapshot.releases.push_back({entry.version, static_cast<double>(rollout.basisPoints) / kRolloutBuckets,
                                 rollout.paused, entry.offered->load(std::memory_order_relaxed)});
  }
  return snapshot;
}

// /readyz: ready while an offer is in force (the manifest's, or the command line's) and the
// profile database, when there is one, answers.
MetricsAnswer Readiness(const Shared& shared) {
  const bool offer = !shared.offers.Get()->entries.empty();
  const bool database = !shared.db.enabled() || shared.db.reachable();
  std::string body = shared.options.manifestPath.empty()
                         ? std::string("offer: from the command line\n")
                         : std::string("manifest: ") + (offer ? "loaded" : "missing") + "\n";
  if (shared.db.enabled())
    body += std::string("database: ") + (database ? "reachable" : "unreachable") + "\n";
  return {offer && database ? 200 : 503, body};
}

// Logs the offer in force, one line per release.
void LogOffer(const Manifest& manifest) {
  std::istringstream lines(ManifestSummary(manifest));
  for (std::string line; std::getline(lines, line);) LogInfo("%s", line.c_str());
}

// Accepts every waiting client and hands each to the next worker, unless its source holds its
// cap or the server has no descriptors to spare: those are closed at once, so they cannot crowd
// out others. False when accepting must pause (out of descriptors).
bool AcceptClients(int listener, Shared& shared, std::vector<std::unique_ptr<Worker>>& workers,
                   size_t* next_worker) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int client = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) {
      // Out of descriptors: stop accepting until the next second instead of spinning.
      return !(errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM);
    }
    shared.stats.accepted.fetch_add(1, std::memory_order_relaxed);
    const uint64_t source = SourceKey(peer);
    const AddressCounts::Admission admission = shared.sources.Admit(source);
    if (admission != AddressCounts::Admission::kAdmitted) {
      (admission == AddressCounts::Admission::kSourceFull ? shared.stats.refusedPerAddress
                                                          : shared.stats.refusedFull)
          .fetch_add(1, std::memory_order_relaxed);
      close(client);
      continue;
    }
    int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    workers[*next_worker]->Hand(client, source);
    *next_worker = (*next_worker + 1) % workers.size();
  }
}

}  // namespace

std::string DefaultInstanceName() {
  // The zeroed buffer and the size one less than its length leave a closing NUL even when the host
  // name is cut.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "localhost");
  // The process id tells servers on the same host apart.
  return std::string(host) + ":" + std::to_string(getpid());
}

// The manifest of the options, or of its file; false with the reason logged.
bool LoadFirstManifest(const ServerOptions& options, Manifest* manifest, std::string* text) {
  if (options.manifestPath.empty()) {
    *manifest = options.manifest;
    return true;
  }
  std::string error;
  if (ReadManifestText(options.manifestPath, text, &error) && ParseManifest(*text, manifest, &error))
    return true;
  LogError("qxserver: the manifest %s: %s", options.manifestPath.c_str(), error.c_str());
  return false;
}

int RunUpdateServer(const ServerOptions& options) {
  // SIGINT, SIGTERM and SIGHUP arrive as readable data; every thread started later (the
  // profile writer, the workers) blocks them too.
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const unsigned count =
      options.workers ? options.workers : std::max(1u, std::thread::hardware_concurrency());
  const uint64_t descriptors = RaiseDescriptorLimit();
  const uint64_t reserved = ReservedDescriptors(count);
  const uint64_t capacity = descriptors > reserved + 1 ? descriptors - reserved : 1;

  Manifest manifest;
  std::string manifest_text;
  if (!LoadFirstManifest(options, &manifest, &manifest_text)) return 1;
  Shared shared{
      options,
      OfferBoard(manifest),
      ProfileLog(options.profilesPath, options.profileQueue),
      ProfileDb(options.profilesDb, options.instance.empty() ? DefaultInstanceName() : options.instance,
                options.profileDbQueue),
      AddressCounts(options.maxPerAddress, capacity),
      {}};
  shared.stats.manifestLoads.store(1);
  if (!shared.log.ok()) {
    LogError("qxserver: cannot open %s for appending", options.profilesPath.c_str());
    return 1;
  }
  std::string db_error;
  if (shared.db.enabled() && !shared.db.Open(&db_error)) {
    LogError("qxserver: the profile database %s: %s", MaskedUrl(options.profilesDb).c_str(),
             db_error.c_str());
    return 1;
  }

  std::string bound;
  int listener = OpenListener(options.address, options.port, options.reusePort, &bound);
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

  std::vector<std::unique_ptr<Worker>> workers;
  for (unsigned i = 0; i < count; ++i) workers.push_back(std::make_unique<Worker>(shared));
  for (auto& worker : workers) worker->Start();

  LogInfo("listening on %s", bound.c_str());
  if (metrics_listener >= 0) LogInfo("metrics on http://%s/metrics", metrics_bound.c_str());
  LogInfo("descriptor limit %llu: room for %llu clients, at most %u from one address",
          static_cast<unsigned long long>(descriptors), static_cast<unsigned long long>(capacity),
          options.maxPerAddress);
  LogOffer(manifest);

  int signals = signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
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
  const MetricsEndpoint::Responder respond = [&](MetricsRoute route) -> MetricsAnswer {
    switch (route) {
      case MetricsRoute::kHealth:
        return {200, "ok\n"};
      case MetricsRoute::kReady:
        return Readiness(shared);
      case MetricsRoute::kMetrics:
        break;
    }
    return {200, RenderMetrics(TakeSnapshot(shared, workers))};
  };
  auto check_manifest = [&](bool force) {
    if (options.manifestPath.empty()) return;
    switch (CheckManifest(options.manifestPath, force, &manifest_text, &shared.offers)) {
      case ManifestCheck::kTaken:
        shared.stats.manifestLoads.fetch_add(1);
        break;
      case ManifestCheck::kFailed:
        shared.stats.manifestFailures.fetch_add(1);
        break;
      case ManifestCheck::kUnchanged:
        break;
    }
  };
  auto reload = [&] {
    LogInfo("SIGHUP: reading the manifest again and reopening the profile file");
    check_manifest(true);
    if (options.manifestPath.empty()) LogOffer(shared.offers.Get()->manifest);
    if (!shared.log.Reopen())
      LogError("qxserver: cannot open %s again: %s; lines go on to the file open before",
               options.profilesPath.c_str(), std::strerror(errno));
  };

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
        signalfd_siginfo info{};
        while (read(signals, &info, sizeof info) == sizeof info) {
          if (info.ssi_signo == SIGHUP) {
            reload();
          } else {
            running = false;
          }
        }
      } else if (fd == listener) {
        if (!AcceptClients(listener, shared, workers, &next_worker)) {
          epoll_ctl(loop, EPOLL_CTL_DEL, listener, nullptr);
          accept_paused = true;
        }
      } else if (metrics && metrics->Owns(fd)) {
        metrics->Ready(fd, respond);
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
        check_manifest(false);
        ReportDroppedProfiles(shared, &reported_drops);
        if (options.statsSeconds && elapsed % options.statsSeconds == 0) {
          LogInfo("clients %llu hellos %llu heartbeats %llu dropped %llu profiles_dropped %llu%s",
                  static_cast<unsigned long long>(shared.stats.connected.load()),
                  static_cast<unsigned long long>(shared.stats.hellos.load()),
                  static_cast<unsigned long long>(shared.stats.heartbeats.load()),
                  static_cast<unsigned long long>(shared.stats.dropped.load()),
                  static_cast<unsigned long long>(shared.log.counts().dropped()),
                  DatabaseDrops(shared).c_str());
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
  LogInfo(
      "stopped: accepted %llu hellos %llu heartbeats %llu repeated_hellos %llu profiles_dropped %llu "
      "close_notices %llu malformed_hellos %llu refused %llu%s",
      static_cast<unsigned long long>(shared.stats.accepted.load()),
      static_cast<unsigned long long>(shared.stats.hellos.load()),
      static_cast<unsigned long long>(shared.stats.heartbeats.load()),
      static_cast<unsigned long long>(shared.stats.repeatedHellos.load()),
      static_cast<unsigned long long>(shared.log.counts().dropped()),
      static_cast<unsigned long long>(shared.stats.closeNotices.load()),
      static_cast<unsigned long long>(shared.stats.malformedHellos.load()),
      static_cast<unsigned long long>(shared.stats.refusedPerAddress.load() +
                                      shared.stats.refusedFull.load()),
      DatabaseDrops(shared).c_str());
  return 0;
}

}  // namespace qx::server
