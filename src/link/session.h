// The session with the update server: Hello, heartbeats and the one version offer, whose
// verdict lands in the shared run state.
//
// Three detached threads, each started by the one before: the session thread connects (retrying
// every second, each attempt reported at once so that a refused connection need not be waited
// for) and then discovers the addresses, the sender sends the Hello and then a Heartbeat every
// second until a send fails, the receiver reads until the one VersionOffer (or a CloseNotice, or
// too many words it does not know) and publishes the verdict.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "link/address_discovery.h"
#include "link/machine_profile.h"
#include "link/version_decision.h"
#include "link/wire.h"
#include "platform/env.h"
#include "platform/net.h"
#include "settings/deployment_settings.h"
#include "settings/version.h"

namespace qx {

constexpr uint16_t kDefaultServerPort = 9910;
constexpr const char* kDefaultServerHost = "127.0.0.1";
constexpr size_t kTransferSlice = 8192;
// Bare words of a type the client does not know that a connection may send before the session
// gives it up: a server that streams nothing else is not read for as long as the host runs.
constexpr uint32_t kMaxUnknownWords = 4096;

// One attempt to reach the update server, as the session reports it.
struct ConnectAttempt {
  uint32_t number = 0;   // 1 for the first of the run
  bool resolved = true;  // false: the server's name has no IPv4 address (nothing was connected)
  platform::ConnectOutcome outcome = platform::ConnectOutcome::kFailed;

  bool connected() const { return resolved && outcome == platform::ConnectOutcome::kConnected; }
  // No such host, refused or no route: the network's own answer, which no wait can change soon.
  bool NothingCanCome() const;
  // "no such host", "refused", "no route", "connect time-out", "connected", "failed".
  const char* Reason() const;
};

// Where the verdict goes (the run's state, in the updater). Called on the session's receiver
// thread, at most once each.
class VerdictSink {
 public:
  virtual ~VerdictSink() = default;
  // As soon as the offer is decided: its status text and announced size.
  virtual void Announce(const OfferVerdict& verdict) = 0;
  // The verdict itself; for an update `announceMillis` after Announce.
  virtual void Publish(const OfferVerdict& verdict) = 0;
  // After every connection attempt, on the session's thread.
  virtual void Attempted(const ConnectAttempt& attempt) { (void)attempt; }
};

struct SessionConfig {
  std::string host = kDefaultServerHost;
  uint16_t port = kDefaultServerPort;
  std::string echoUrls[kEchoServices];
  // How long the address-echo pages may take together.
  uint32_t echoBudgetMillis = 5000;
  uint32_t heartbeatMillis = 1000;
  uint32_t retryMillis = 1000;
  // How long one connection attempt may wait for the server's answer.
  uint32_t connectTimeoutMillis = 5000;
  // Pause between announcing a new version and publishing UpdateState 2.
  uint32_t announceMillis = 1000;
  // Called after every connection attempt with its outcome (diagnostics and tests).
  std::function<void(bool connected)> onConnectAttempt;
  // The proxy of the link when the direct connection fails: the configured one, else (not
  // configured) the system's for the server.
  platform::ProxyServer proxy;
  // Told which path the link took or why the proxy's failed (each distinct note once), for the
  // log; called on the session's thread.
  std::function<void(const std::string& outcome, const std::string& detail)> onLinkNote;
  // What the offer is decided against: the settings' recorded version and language.
  Version recorded;
  int32_t language = 0;
  // The profile the Hello carries; the session fills its public address and tag.
  MachineProfile profile;
  // When set, the profile's processor clock, timed while the session started: waited for
  // right before the Hello.
  std::function<uint32_t()> processorClockMHz;
  // Shared with the session's threads, which may outlive their starter.
  std::shared_ptr<VerdictSink> verdicts;
};

// The session's connection: the socket (0 when there is none), read afresh for every transfer
// and closed exactly once by whoever swaps it to 0, and the lock that keeps each message
// write whole. Closing ends the connection at once (a blocked read returns); the handle itself
// is released when the link's last thread has ended, so a thread that read the value just
// before the close never reaches a newer socket that reuses it. Its threads reach the network and
// the clock through `env`.
struct SessionLink {
  explicit SessionLink(platform::Env& env) : env(env) {}
  SessionLink(const SessionLink&) = delete;
  SessionLink& operator=(const SessionLink&) = delete;
  ~SessionLink() { env.CloseSocket(connected); }

  platform::Env& env;
  std::atomic<platform::SocketHandle> socket{platform::kNoSocket};
  std::mutex lock;
  platform::SocketHandle connected = platform::kNoSocket;  // set once, before the sender starts
};

// Moves exactly `length` bytes in slices of 8192 bytes; -1 when the socket is 0 or a call moves
// nothing (for a receive: also when the peer has closed), else 0.
int SendAll(platform::Env& env, platform::SocketHandle socket, const void* bytes, size_t length);
int ReceiveAll(platform::Env& env, platform::SocketHandle socket, void* buffer, size_t length);

// The session configuration of the deployment settings (empty host: 127.0.0.1, port 0: 9910).
SessionConfig SessionConfigFrom(const DeploymentSettings& settings);

// Starts the session thread (detached, never joined) with `config`; returns its link. `env` must
// outlive the session's threads.
std::shared_ptr<SessionLink> StartSessionThread(platform::Env& env, SessionConfig config);

// The session configuration of the deployment settings, the recorded settings and the profile.
SessionConfig SessionConfigFor(const DeploymentSettings& settings, const Version& recorded, int32_t language,
                               const MachineProfile& profile, std::shared_ptr<VerdictSink> verdicts);

}  // namespace qx
