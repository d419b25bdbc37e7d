// The update server: accepts clients, records each Hello's machine profile, answers one
// VersionOffer per connection, counts heartbeats, drops clients that send anything else or
// stay silent, and says goodbye with a CloseNotice when it stops.
//
// Each worker thread runs its own epoll loop and alone owns the clients handed to it; the
// acceptor, the signals and the once-a-second housekeeping run on the caller's thread. The
// number of threads is fixed whatever the number of clients.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "manifest.h"

namespace qx::server {

struct ServerOptions {
  std::string address = "0.0.0.0";
  uint16_t port = 9910;
  bool reusePort = false;  // share the port with other servers (SO_REUSEPORT); else a taken port is an error
  Manifest manifest;       // the releases offered, when no manifest file is given
  std::string profilesPath;       // JSON lines of the Hellos; empty: not recorded
  size_t profileQueue = 4096;     // profile lines waiting for the file; more are dropped and counted
  std::string profilesDb;         // "sqlite:PATH" or "postgresql://..."; empty: no database
  size_t profileDbQueue = 65536;  // rows waiting for the database; more are dropped and counted
  std::string instance;           // names this server in the database's rows; empty: HOSTNAME:PID
  std::string manifestPath;       // re-read when it changes; empty: the offer stays as given
  uint32_t idleSeconds = 30;      // a client silent this long is dropped
  uint32_t helloSeconds = 10;  // a client that has not sent its Hello this long after connecting is dropped
  uint32_t maxPerAddress =
      4096;                    // connections held at once from one IPv4 address or IPv6 /64; more are refused
  unsigned workers = 0;        // 0: one per processor
  uint32_t statsSeconds = 0;   // 0: no periodic statistics line
  std::string metricsAddress;  // where GET /metrics is served; empty: nowhere
  uint16_t metricsPort = 0;    // 0: any free port
};

struct ServerStats {
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> connected{0};
  std::atomic<uint64_t> hellos{0};
  std::atomic<uint64_t> repeatedHellos{0};  // a second Hello on one connection, which ends it
  std::atomic<uint64_t> heartbeats{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> releaseOffers{0};   // VersionOffers of the release
  std::atomic<uint64_t> noUpdateOffers{0};  // VersionOffers of 0.0.0: outside the rollout or paused
  std::atomic<uint64_t> malformed{0};       // streams ended for a message that is neither Hello nor Heartbeat
  std::atomic<uint64_t> closeNotices{0};
  std::atomic<uint64_t> malformedHellos{0};    // answered, but not what an updater sends: not recorded
  std::atomic<uint64_t> refusedPerAddress{0};  // connections closed at once: their address holds its cap
  std::atomic<uint64_t> refusedFull{0};        // connections closed at once: no descriptors to spare
  std::atomic<uint64_t> helloTimeouts{0};      // clients dropped for not sending their Hello in time
  std::atomic<uint64_t> manifestLoads{0};      // manifests taken since the start, the first included
  std::atomic<uint64_t> manifestFailures{0};   // manifests that could not be read or were not valid
};

// "HOSTNAME:PID" of this process.
std::string DefaultInstanceName();

// Runs the server until SIGINT or SIGTERM; SIGHUP re-reads the manifest and reopens the profile
// file. Prints "listening on ADDRESS:PORT" on standard output first. Returns the process exit code.
int RunUpdateServer(const ServerOptions& options);

}  // namespace qx::server
