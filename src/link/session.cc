#include "link/session.h"

#include <cstring>
#include <thread>
#include <vector>

#include "link/machine_profile.h"
#include "link/proxy_tunnel.h"
#include "link/version_decision.h"

namespace qx {
namespace {

using platform::SocketHandle;

// The loop behind both SendAll and ReceiveAll; `transfer` does one call and may move less than
// asked. 20000 bytes go as slices of 8192, 8192 and 3616, each finished before the next begins. A
// length of 0 succeeds without a call, provided the socket is set.
template <typename Transfer, typename Byte>
int TransferAll(SocketHandle socket, Byte* data, size_t length, Transfer transfer) {
  if (socket == platform::kNoSocket) return -1;
  size_t done = 0;
  while (done < length) {
    const size_t slice = std::min(kTransferSlice, length - done);
    size_t slice_done = 0;
    while (slice_done < slice) {
      long moved = transfer(socket, data + done + slice_done, slice - slice_done);
      // 0 has to count as failure as well, or a closed peer would keep this loop spinning. Bytes
      // already moved are not reported to the caller.
      if (moved <= 0) return -1;
      slice_done += static_cast<size_t>(moved);
    }
    done += slice;
  }
  return 0;
}

// Closes the link's connection if it is still set; whoever swaps the socket to 0 closes it, so
// it is never closed twice.
void CloseLink(SessionLink& link) {
  SocketHandle socket = link.socket.exchange(platform::kNoSocket);
  if (socket != platform::kNoSocket) link.env.ShutdownSocket(socket);
}

// Decides on the offer and hands the verdict on: announced at once, published after the
// announcement pause when it is an update.
void PublishDecision(platform::Env& env, const VersionOffer& offer, const SessionConfig& config) {
  const OfferVerdict verdict = DecideOnOffer(offer, config.recorded, config.language);
  if (!config.verdicts) return;
  config.verdicts->Announce(verdict);
  if (verdict.update) env.SleepMillis(config.announceMillis);
  config.verdicts->Publish(verdict);
}

// Reads the server's stream through one fixed buffer and its incremental parser until the one
// VersionOffer (or a CloseNotice, or more unknown words than any server sends); a message cut
// short by the connection's end has no effect.
void RunReceiver(std::shared_ptr<SessionLink> link, SessionConfig config) {
  ServerStreamParser parser;
  uint32_t unknown_words = 0;
  uint8_t buffer[512];
  for (;;) {
    const SocketHandle socket = link->socket.load();
    const long got =
        socket == platform::kNoSocket ? -1 : link->env.ReceiveSome(socket, buffer, sizeof buffer);
    if (got <= 0) return;
    size_t used = 0;
    for (size_t at = 0; at < static_cast<size_t>(got); at += used) {
      switch (parser.Next(buffer + at, static_cast<size_t>(got) - at, &used)) {
        case ServerStreamParser::Event::kVersionOffer:
          PublishDecision(link->env, parser.offer(), config);
          return;  // one offer per connection; what follows is never read
        case ServerStreamParser::Event::kCloseNotice: {
          std::lock_guard<std::mutex> hold(link->lock);
          CloseLink(*link);
          return;
        }
        case ServerStreamParser::Event::kOtherWord:  // a bare word: dropped, up to a bound
          if (++unknown_words >= kMaxUnknownWords) {
            std::lock_guard<std::mutex> hold(link->lock);
            CloseLink(*link);
            return;
          }
          break;
        case ServerStreamParser::Event::kNeedMore:
          break;
      }
    }
  }
}

// Type word and profile are two sends under one lock, so a close notice handled meanwhile cannot
// close the link between them.
bool SendHello(SessionLink& link, const MachineProfile& machine) {
  std::lock_guard<std::mutex> hold(link.lock);
  auto type = EncodeType(kHelloType);
  if (SendAll(link.env, link.socket.load(), type.data(), type.size()) != 0) return false;
  EncodedProfile profile = EncodeMachineProfile(machine);
  return SendAll(link.env, link.socket.load(), profile.data(), profile.size()) == 0;
}

bool SendHeartbeat(SessionLink& link) {
  std::lock_guard<std::mutex> hold(link.lock);
  auto heartbeat = EncodeHeartbeat();
  return SendAll(link.env, link.socket.load(), heartbeat.data(), heartbeat.size()) == 0;
}

void RunSender(std::shared_ptr<SessionLink> link, SessionConfig config) {
  std::thread(RunReceiver, link, config).detach();
  if (config.processorClockMHz) config.profile.cpuClockMHz = config.processorClockMHz();
  if (SendHello(*link, config.profile)) {
    while (SendHeartbeat(*link)) link->env.SleepMillis(config.heartbeatMillis);
  }
  CloseLink(*link);
}

// Passes each distinct note on once: a link that retries every second does not repeat itself.
class LinkNotes {
 public:
  explicit LinkNotes(const SessionConfig& config) : sink_(config.onLinkNote) {}
  void Note(const std::string& outcome, const std::string& detail) {
    if (!sink_ || outcome + detail == last_) return;
    last_ = outcome + detail;
    sink_(outcome, detail);
  }

 private:
  std::function<void(const std::string&, const std::string&)> sink_;
  std::string last_;
};

// The link through the proxy that applies, when one does: the socket of the open tunnel, or
// kNoSocket. A proxy that refused the credentials is not asked again in this run.
SocketHandle ConnectThroughProxy(platform::Env& env, const SessionConfig& config, bool* proxy_refused,
                                 LinkNotes* notes) {
  if (*proxy_refused) return platform::kNoSocket;
  const platform::ProxyServer proxy =
      config.proxy.configured() ? config.proxy : platform::SystemProxyFor(config.host, config.port);
  if (!proxy.configured()) return platform::kNoSocket;
  ProxyTunnel tunnel;
  const platform::Status opened = OpenProxyTunnel(env, proxy, config.host, config.port, &tunnel);
  if (!opened.ok()) {
    *proxy_refused = tunnel.authRefused;
    notes->Note("proxy failed", opened.message());
    return platform::kNoSocket;
  }
  notes->Note("through proxy", "to " + config.host + ":" + std::to_string(config.port) + " through " +
                                   proxy.HostPort() + " (authentication: " + tunnel.scheme + ")");
  return tunnel.socket;
}

// One direct attempt: resolves the name (asked again at every attempt while it has no address:
// no network yet) and connects within the attempt's bound.
ConnectAttempt TryToConnect(platform::Env& env, const SessionConfig& config, std::string* address,
                            SocketHandle* socket) {
  ConnectAttempt attempt;
  if (address->empty()) *address = ResolveServerAddress(env, config.host).value_or("");
  if (address->empty()) {
    attempt.resolved = false;
    return attempt;
  }
  *socket = env.CreateTcpSocket();
  attempt.outcome = env.ConnectIPv4Within(*socket, *address, config.port, config.connectTimeoutMillis);
  return attempt;
}

// Connects first (directly, else through the proxy that applies), so that a server that cannot
// be reached is known at once, then asks the address-echo pages for the Hello's public address
// (once, before the first Hello). An attempt that fails both ways is reported with the reason of
// the direct one.
void RunSession(std::shared_ptr<SessionLink> link, SessionConfig config) {
  platform::Env& env = link->env;
  MachineProfile& profile = config.profile;
  std::string address;
  LinkNotes notes(config);
  bool proxy_refused = false;
  for (uint32_t number = 1;; ++number) {
    if (!env.InitializeSockets()) return;
    SocketHandle socket = platform::kNoSocket;
    ConnectAttempt attempt = TryToConnect(env, config, &address, &socket);
    attempt.number = number;
    if (attempt.connected()) {
      notes.Note("direct", "to " + config.host + ":" + std::to_string(config.port));
    } else {
      env.CloseSocket(socket);
      socket = ConnectThroughProxy(env, config, &proxy_refused, &notes);
      if (socket != platform::kNoSocket) {
        attempt.resolved = true;
        attempt.outcome = platform::ConnectOutcome::kConnected;
      }
    }
    if (config.onConnectAttempt) config.onConnectAttempt(attempt.connected());
    if (config.verdicts) config.verdicts->Attempted(attempt);
    if (attempt.connected()) {
      SetProfileText(profile.publicAddress, kPublicAddressSize,
                     LookUpPublicAddress(env, config.echoUrls,
                                         std::chrono::milliseconds(config.echoBudgetMillis), config.proxy));
      SetProfileText(profile.tag, kProfileTagSize, kProfileTag);
      link->connected = socket;
      link->socket.store(socket);
      std::thread(RunSender, link, config).detach();
      return;
    }
    env.CloseSocket(socket);
    env.SleepMillis(config.retryMillis);
  }
}

}  // namespace

bool ConnectAttempt::NothingCanCome() const {
  return !resolved || outcome == platform::ConnectOutcome::kRefused ||
         outcome == platform::ConnectOutcome::kNoRoute;
}

const char* ConnectAttempt::Reason() const {
  return resolved ? platform::ConnectOutcomeName(outcome) : "no such host";
}

int SendAll(platform::Env& env, SocketHandle socket, const void* bytes, size_t length) {
  return TransferAll(
      socket, static_cast<const uint8_t*>(bytes), length,
      [&env](SocketHandle s, const uint8_t* data, size_t size) { return env.SendSome(s, data, size); });
}

int ReceiveAll(platform::Env& env, SocketHandle socket, void* buffer, size_t length) {
  return TransferAll(
      socket, static_cast<uint8_t*>(buffer), length,
      [&env](SocketHandle s, uint8_t* data, size_t size) { return env.ReceiveSome(s, data, size); });
}

SessionConfig SessionConfigFrom(const DeploymentSettings& settings) {
  SessionConfig config;
  if (!settings.serverHost.empty()) config.host = settings.serverHost;
  if (settings.serverPort != 0) config.port = settings.serverPort;
  for (size_t i = 0; i < kEchoServices; ++i) config.echoUrls[i] = settings.addressEchoUrls[i];
  config.echoBudgetMillis = settings.addressEchoTimeoutSeconds * 1000;
  config.proxy = ConfiguredProxy(settings);
  return config;
}

// Returns before any connection exists; the link's socket stays unset until RunSession succeeds. A
// caller that keeps the link also delays the release of the handle.
std::shared_ptr<SessionLink> StartSessionThread(platform::Env& env, SessionConfig config) {
  auto link = std::make_shared<SessionLink>(env);
  std::thread(RunSession, link, std::move(config)).detach();
  return link;
}

SessionConfig SessionConfigFor(const DeploymentSettings& settings, const Version& recorded, int32_t language,
                               const MachineProfile& profile, std::shared_ptr<VerdictSink> verdicts) {
  SessionConfig config = SessionConfigFrom(settings);
  config.recorded = recorded;
  config.language = language;
  // The session later overwrites the public address and tag in its own copy.
  config.profile = profile;
  config.verdicts = std::move(verdicts);
  return config;
}

}  // namespace qx
