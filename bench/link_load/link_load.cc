// Load benchmark of qxserver: opens many loopback connections (from several source addresses
// of 127.0.0.0/8, to get past the ephemeral port range), each sending a Hello and then a
// heartbeat every second, and reports what the server holds and what it costs: connections,
// resident memory per connection and processor time, at each requested count.
//
//   link_load [--server PATH] [--counts 10000,100000] [--hold SECONDS] [--sources N]
//             [--max-seconds S] [--hellos N] [--profiles FILE] [--profiles-db URL]
//
// --hellos N then measures the rate of new clients: N connections, a few hundred at a time,
// each sends a Hello, reads its VersionOffer and closes; the server records them in the
// profile file and/or the profile database given, and its summary says how many it dropped.
//
// --compare N measures that rate for each way of recording in one run, a fresh server each:
// none, JSON lines, SQLite and PostgreSQL (--postgres URL, or a server of its own started with
// initdb, fsync on), --rounds times in turn, and prints one table.
//
// --idle-flood N opens N idle connections from two addresses against a server with its default
// cap per address, and times the verdicts of updaters from a third.
//
// Loopback only, bounded in count and time. Linux only (epoll, /proc).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link/machine_profile.h"
#include "link/wire.h"
#include "postgres_server.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Size of the slot table in LoadClient and the ceiling ParseCounts puts on each requested count.
constexpr size_t kMaxConnections = 200000;
// Limits how many connects may be pending at once, so the ramp advances only as fast as handshakes
// finish instead of flooding the listen queue.
constexpr int kMaxInFlightConnects = 512;

struct Options {
  std::string server = QX_BIN_DIR "/qxserver";
  std::vector<size_t> counts;
  int holdSeconds = 10;
  int sources = 8;
  int maxSeconds = 300;
  size_t hellos = 0;
  size_t compare = 0;
  size_t flood = 0;
  int rounds = 2;
  int clientThreads = 4;
  std::string postgres;
  std::vector<std::string> serverArguments;  // --profiles and --profiles-db, handed on
};

// A log line of the server without its UTC time stamp ("2027-01-03T14:40:02.123Z ").
std::string WithoutStamp(const std::string& line) {
  const bool stamped =
      line.size() > 25 && line[4] == '-' && line[10] == 'T' && line[23] == 'Z' && line[24] == ' ';
  return stamped ? line.substr(25) : line;
}

enum class State : uint8_t { kFree, kConnecting, kOpen };

// One slot of the load table. A slot moves from kFree to kConnecting to kOpen, and Close returns
// it to the default value with fd -1.
struct Connection {
  int fd = -1;
  State state = State::kFree;
};

// Raises the descriptor limit as far as allowed: the hard limit itself when privileged.
rlim_t RaiseDescriptorLimit() {
  // Going up to nr_open means raising the hard limit, which needs privilege. Without it setrlimit
  // fails and the fallback lifts the soft limit to the existing hard limit, then reads back what
  // the kernel granted.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  long nr_open = 0;
  std::ifstream("/proc/sys/fs/nr_open") >> nr_open;
  rlimit wanted{static_cast<rlim_t>(nr_open), static_cast<rlim_t>(nr_open)};
  if (nr_open > 0 && setrlimit(RLIMIT_NOFILE, &wanted) == 0) return wanted.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

class Server {
 public:
  // `capped`: the server's own cap per source address stays (else there is none: the load
  // comes from a few addresses).
  Server(const std::string& path, const std::vector<std::string>& extra, bool capped = false) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<std::string> arguments = {path,           "--listen", "127.0.0.1:0",   "--offer", "1.0.0",
                                            "--size-bytes", "1048576",  "--stats-every", "1"};
      if (!capped) arguments.insert(arguments.end(), {"--max-per-address", "16777216"});
      arguments.insert(arguments.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (std::string& argument : arguments) argv.push_back(argument.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
    std::string line = WithoutStamp(ReadLineBlocking());
    size_t colon = line.rfind(':');
    if (line.rfind("listening on ", 0) == 0 && colon != std::string::npos)
      port_ = static_cast<uint16_t>(std::atoi(line.c_str() + colon + 1));
    fcntl(out_, F_SETFL, O_NONBLOCK);
  }
  ~Server() { Stop(); }

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  // The last "clients N ..." count the server printed.
  long LatestClientCount() {
    char chunk[4096];
    ssize_t got;
    while ((got = read(out_, chunk, sizeof chunk)) > 0) pending_.append(chunk, static_cast<size_t>(got));
    size_t end;
    while ((end = pending_.find('\n')) != std::string::npos) {
      std::string line = WithoutStamp(pending_.substr(0, end));
      pending_.erase(0, end + 1);
      if (line.rfind("clients ", 0) == 0) clients_ = std::atol(line.c_str() + 8);
    }
    return clients_;
  }

  void Stop() {
    // Makes a second call harmless, as when the destructor runs after StopForSummary. It also
    // keeps a failed fork's -1 away from kill, where it would address every process that may be
    // signalled.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Stops the server and returns its "stopped: ..." line.
  std::string StopForSummary() {
    // Waiting for the exit first means the server has written its last output before the pipe is
    // drained.
    Stop();
    char chunk[4096];
    ssize_t got;
    while ((got = read(out_, chunk, sizeof chunk)) > 0) pending_.append(chunk, static_cast<size_t>(got));
    // Searching from the end finds the last summary. If its newline is missing, the length becomes
    // huge and substr cuts it to the rest of the text.
    const size_t at = pending_.rfind("stopped:");
    return at == std::string::npos ? "" : pending_.substr(at, pending_.find('\n', at) - at);
  }

 private:
  // Reads byte by byte so nothing after the newline is taken from the pipe; those bytes remain for
  // the later bulk reads. End of file returns whatever has arrived, possibly an empty string.
  std::string ReadLineBlocking() {
    std::string line;
    char c;
    while (read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  uint16_t port_ = 0;
  std::string pending_;
  long clients_ = 0;
};

// Reads the resident set size from /proc, where the number follows the six characters of "VmRSS:"
// and atol skips the padding. Returns -1 if the process or the line is not there.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// User plus system time of the process, in clock ticks.
long long ProcessorTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The second field is the program name in parentheses and may itself contain spaces or
  // parentheses, so counting starts after the last ')'.
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // Skipping ") " puts the stream at field 3, the process state; fields 14 and 15 are user and
  // system time.
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) {
      stime = std::atoll(field.c_str());
      break;
    }
  }
  return utime + stime;
}

// A TCP connection to the server on 127.0.0.1, started without waiting, from source address
// 127.0.0.(2 + n % sources); -1 when the socket cannot be made.
int ConnectFrom(uint16_t port, size_t n, int sources) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // Leaves the port choice to connect. Otherwise bind would reserve a port for the source address
  // alone, without knowing the destination.
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(0x7F000002u + static_cast<uint32_t>(n % static_cast<size_t>(sources)));
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(port);
  // EINPROGRESS is the normal answer of a non-blocking connect; the outcome arrives later through
  // epoll.
  if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 && errno != EINPROGRESS)) {
    close(fd);
    return -1;
  }
  return fd;
}

class LoadClient {
 public:
  LoadClient(uint16_t port, int sources)
      : port_(port), sources_(sources), epoll_(epoll_create1(EPOLL_CLOEXEC)) {
    connections_.resize(kMaxConnections);
    qx::MachineProfile profile;
    qx::SetProfileText(profile.publicAddress, qx::kPublicAddressSize, "0.0.0.0");
    qx::SetProfileText(profile.tag, qx::kProfileTagSize, qx::kProfileTag);
    profile.fixedByte = 2;
    profile.procIdCount = 1;
    profile.processorCount = 4;
    hello_ = qx::EncodeHello(profile);
  }

  size_t open() const { return open_; }
  size_t failed() const { return failed_; }
  size_t lost() const { return lost_; }
  uint64_t heartbeats() const { return heartbeats_; }

  // Opens connections until `target` are open (or connecting fails for good) and keeps all of
  // them heartbeating; returns when the target is reached or `deadline` passes.
  void RampTo(size_t target, Clock::time_point deadline) {
    while (open_ < target && Clock::now() < deadline) {
      // Pending connects count towards the target, so the ramp does not overshoot. Slots are not
      // reused: replacing a lost connection takes a fresh one, and used_ therefore also limits the
      // total number of attempts that got a socket.
      while (connecting_ < kMaxInFlightConnects && open_ + connecting_ < target && used_ < kMaxConnections) {
        // A connect that fails at once ends this round; Poll then gives open connections their
        // turn before the next try.
        if (!StartConnect()) break;
      }
      Poll(10);
      // The allowance is 2000 failures for a target of 10000 and 11000 for 100000. failed_ is not
      // reset between targets.
      if (failed_ > target / 10 + 1000) return;  // the machine refuses: stop at what we have
    }
  }

  // Keeps the connections heartbeating until `end`.
  void HoldUntil(Clock::time_point end) {
    while (Clock::now() < end) Poll(10);
  }

 private:
  bool StartConnect() {
    const int fd = ConnectFrom(port_, used_, sources_);
    if (fd < 0) {
      ++failed_;
      return false;
    }
    size_t slot = used_++;
    connections_[slot] = {fd, State::kConnecting};
    epoll_event event{};
    // Writability signals that the connect has finished, whether it succeeded or not.
    event.events = EPOLLOUT | EPOLLIN;
    event.data.u64 = slot;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    ++connecting_;
    return true;
  }

  void Poll(int timeout_ms) {
    epoll_event events[1024];
    int count = epoll_wait(epoll_, events, 1024, timeout_ms);
    // Events carry the slot number, which indexes connections_ directly.
    for (int i = 0; i < count; ++i) Handle(events[i].data.u64, events[i].events);
    SendDueHeartbeats();
  }

  void Handle(size_t slot, uint32_t events) {
    Connection& c = connections_[slot];
    if (c.state == State::kConnecting) {
      --connecting_;
      int error = 0;
      socklen_t length = sizeof error;
      getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0 ||
          send(c.fd, hello_.data(), hello_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello_.size())) {
        Close(slot);
        ++failed_;
        return;
      }
      c.state = State::kOpen;
      ++open_;
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = slot;
      epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &event);
      return;
    }
    if (c.state == State::kOpen && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
      char sink[256];
      for (;;) {
        ssize_t got = recv(c.fd, sink, sizeof sink, 0);
        if (got > 0) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        --open_;
        ++lost_;
        Close(slot);
        return;
      }
    }
  }

  void Close(size_t slot) {
    // Closing the descriptor also removes it from the epoll set, as it has no duplicate in this
    // process.
    close(connections_[slot].fd);
    connections_[slot] = {};
  }

  // Each connection sends one heartbeat a second, spread over the second in 100 slices.
  void SendDueHeartbeats() {
    const auto now = Clock::now();
    // A slice lasts 10 ms. At 1234 ms the slice is 123 and its phase 23, so slots 23, 123, 223 and
    // so on send.
    const long long slice = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count() / 10;
    const auto heartbeat = qx::EncodeHeartbeat();
    // Catches up slice by slice after a slow Poll, so a delay does not skip the slots whose turn
    // fell within it.
    while (last_slice_ < slice) {
      ++last_slice_;
      const size_t phase = static_cast<size_t>(last_slice_ % 100);
      for (size_t i = phase; i < used_; i += 100) {
        Connection& c = connections_[i];
        if (c.state != State::kOpen) continue;
        // A send that fails, for instance on a full buffer, is not retried; that slot waits for
        // its next turn a second later. Dead connections are left for Handle to find.
        if (send(c.fd, heartbeat.data(), heartbeat.size(), MSG_NOSIGNAL) == 2) ++heartbeats_;
      }
    }
  }

  uint16_t port_;
  int sources_;
  int epoll_;
  std::vector<Connection> connections_;
  std::array<uint8_t, qx::kHelloSize> hello_{};
  // Next unused slot, and also the number from which ConnectFrom derives the source address.
  size_t used_ = 0;
  size_t open_ = 0;
  int connecting_ = 0;
  size_t failed_ = 0;
  size_t lost_ = 0;
  uint64_t heartbeats_ = 0;
  Clock::time_point start_ = Clock::now();
  long long last_slice_ = 0;
};

// New clients as fast as the server answers them: each connects, sends a Hello of its own (the
// memory field counts up, so every row differs), reads the VersionOffer and closes.
class HelloBurst {
 public:
  // Clients running at the same time; each has one entry in slots_ and is replaced by the next as
  // soon as it finishes.
  static constexpr int kInFlight = 256;

  // Clients `first` to `first + total - 1` of the run (their number is their memory field).
  HelloBurst(uint16_t port, int sources, size_t first = 0)
      : port_(port),
        sources_(sources),
        epoll_(epoll_create1(EPOLL_CLOEXEC)),
        started_(first),
        first_(first) {}
  ~HelloBurst() { close(epoll_); }

  // Runs `total` clients (or until `deadline`); returns the Hellos answered per second.
  double Run(size_t total, Clock::time_point deadline) {
    total += first_;
    const auto start = Clock::now();
    for (Slot& slot : slots_) Next(&slot, total);
    epoll_event events[kInFlight];
    while (first_ + answered_ + failed_ < total && Clock::now() < deadline) {
      const int count = epoll_wait(epoll_, events, kInFlight, 100);
      for (int i = 0; i < count; ++i) Ready(&slots_[events[i].data.u64], total);
    }
    return static_cast<double>(answered_) / std::chrono::duration<double>(Clock::now() - start).count();
  }

  size_t answered() const { return answered_; }
  size_t failed() const { return failed_; }

 private:
  struct Slot {
    int fd = -1;
    size_t n = 0;  // which client of the burst
    bool sent = false;
    size_t got = 0;
  };

  // Ends the slot's current client and starts the next one. An immediate connect failure is
  // counted and the following number tried, so the slot stays busy until all numbers are handed
  // out; after that it remains idle with fd -1.
  void Next(Slot* slot, size_t total) {
    if (slot->fd >= 0) close(slot->fd);
    *slot = Slot{};
    while (started_ < total) {
      const size_t n = started_++;
      slot->fd = ConnectFrom(port_, n, sources_);
      if (slot->fd < 0) {
        ++failed_;
        continue;
      }
      epoll_event event{};
      event.events = EPOLLOUT | EPOLLIN;
      // The event carries the slot's index in slots_, which Run uses to find it again.
      event.data.u64 = static_cast<uint64_t>(slot - slots_);
      epoll_ctl(epoll_, EPOLL_CTL_ADD, slot->fd, &event);
      slot->n = n;
      return;
    }
  }

  void Ready(Slot* slot, size_t total) {
    if (!slot->sent) {
      qx::MachineProfile profile;
      qx::SetProfileText(profile.publicAddress, qx::kPublicAddressSize, "0.0.0.0");
      qx::SetProfileText(profile.tag, qx::kProfileTagSize, qx::kProfileTag);
      profile.fixedByte = 2;
      profile.procIdCount = 1;
      profile.processorCount = 4;
      profile.physicalMemoryMB = static_cast<uint32_t>(slot->n);
      const auto hello = qx::EncodeHello(profile);
      if (send(slot->fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) {
        ++failed_;
        Next(slot, total);
        return;
      }
      slot->sent = true;
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = static_cast<uint64_t>(slot - slots_);
      epoll_ctl(epoll_, EPOLL_CTL_MOD, slot->fd, &event);
      return;
    }
    uint8_t offer[qx::kVersionOfferSize];
    const ssize_t got = recv(slot->fd, offer, sizeof offer - slot->got, 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0) {
      ++failed_;
      Next(slot, total);
      return;
    }
    slot->got += static_cast<size_t>(got);
    if (slot->got < sizeof offer) return;
    ++answered_;
    Next(slot, total);
  }

  uint16_t port_;
  int sources_;
  int epoll_;
  Slot slots_[kInFlight];
  size_t started_ = 0;
  size_t first_ = 0;
  size_t answered_ = 0;
  size_t failed_ = 0;
};

// `total` new clients over `threads` bursts at once; the Hellos answered per second, and the
// counts of answered and failed clients.
double RunBursts(uint16_t port, int sources, size_t total, int threads, Clock::time_point deadline,
                 size_t* answered, size_t* failed) {
  std::vector<std::unique_ptr<HelloBurst>> bursts;
  const size_t share = total / static_cast<size_t>(threads);
  for (int t = 0; t < threads; ++t)
    bursts.push_back(std::make_unique<HelloBurst>(port, sources, share * static_cast<size_t>(t)));
  const auto start = Clock::now();
  std::vector<std::thread> running;
  for (auto& burst : bursts) running.emplace_back([&burst, share, deadline] { burst->Run(share, deadline); });
  for (std::thread& thread : running) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  *answered = *failed = 0;
  for (auto& burst : bursts) {
    *answered += burst->answered();
    *failed += burst->failed();
  }
  return static_cast<double>(*answered) / seconds;
}

// The number after " NAME " in a summary line, or -1.
long SummaryCount(const std::string& line, const std::string& name) {
  const size_t at = line.find(" " + name + " ");
  return at == std::string::npos ? -1 : std::atol(line.c_str() + at + name.size() + 2);
}

// Hellos/s for each way of recording, a fresh server per round, the ways in turn.
int CompareRecordings(const Options& options, Clock::time_point deadline) {
  qx::testing::TempDir folder;
  std::unique_ptr<qx::testing::PostgresServer> own;
  std::string postgres = options.postgres;
  if (postgres.empty() && !qx::testing::PostgresServer::BinaryFolder().empty()) {
    own = std::make_unique<qx::testing::PostgresServer>(/*durable=*/true);
    if (own->ok()) postgres = own->url();
  }
  struct Way {
    std::string name;
    std::vector<std::string> arguments;
    const char* dropped;  // the summary's count of what it dropped
  };
  std::vector<Way> ways = {
      {"none", {}, nullptr},
      {"JSON lines (--profiles)", {"--profiles", folder.File("profiles.jsonl")}, "profiles_dropped"},
      {"SQLite (--profiles-db sqlite:)",
       {"--profiles-db", "sqlite:" + folder.File("fleet.db")},
       "profile_rows_dropped"}};
  if (!postgres.empty())
    ways.push_back({"PostgreSQL, fsync on (loopback)", {"--profiles-db", postgres}, "profile_rows_dropped"});
  else
    std::printf("PostgreSQL: not installed and no --postgres URL; left out\n");
  std::printf("%zu new clients per round, %d client threads, %d rounds\n", options.compare,
              options.clientThreads, options.rounds);
  std::vector<std::vector<std::string>> cells(ways.size());
  for (int round = 0; round < options.rounds; ++round) {
    for (size_t w = 0; w < ways.size(); ++w) {
      Server server(options.server, ways[w].arguments);
      if (server.port() == 0) {
        std::fprintf(stderr, "link_load: the server for '%s' did not start\n", ways[w].name.c_str());
        return 1;
      }
      size_t answered = 0;
      size_t failed = 0;
      const double rate = RunBursts(server.port(), options.sources, options.compare, options.clientThreads,
                                    deadline, &answered, &failed);
      const std::string summary = server.StopForSummary();
      const long dropped = ways[w].dropped ? SummaryCount(summary, ways[w].dropped) : -1;
      char cell[96];
      std::snprintf(cell, sizeof cell, "%.0f/s, %s dropped%s", rate,
                    dropped < 0 ? "-" : std::to_string(dropped).c_str(),
                    failed ? (", " + std::to_string(failed) + " failed").c_str() : "");
      cells[w].push_back(cell);
    }
  }
  std::printf("%-34s", "recording");
  for (int round = 0; round < options.rounds; ++round) std::printf("  round %-22d", round + 1);
  std::printf("\n");
  for (size_t w = 0; w < ways.size(); ++w) {
    std::printf("%-34s", ways[w].name.c_str());
    for (const std::string& cell : cells[w]) std::printf("  %-28s", cell.c_str());
    std::printf("\n");
  }
  return 0;
}

// A blocking connection to the server from `source` (127.0.0.x), the port picked at connect.
int ConnectBlocking(uint16_t port, uint32_t source) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(source);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Seconds from connecting to the whole VersionOffer for one updater from `source`; -1 when none
// came within 10 s.
double VerdictSeconds(uint16_t port, uint32_t source) {
  const auto start = Clock::now();
  const int fd = ConnectBlocking(port, source);
  if (fd < 0) return -1;
  qx::MachineProfile profile;
  profile.procIdCount = 1;
  profile.processorCount = 4;
  profile.fixedByte = 2;
  qx::SetProfileText(profile.tag, qx::kProfileTagSize, qx::kProfileTag);
  const auto hello = qx::EncodeHello(profile);
  size_t got = 0;
  if (send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size())) {
    uint8_t offer[qx::kVersionOfferSize];
    pollfd p{fd, POLLIN, 0};
    while (got < sizeof offer && poll(&p, 1, 10000) == 1) {
      const ssize_t n = recv(fd, offer + got, sizeof offer - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  close(fd);
  return got == qx::kVersionOfferSize ? std::chrono::duration<double>(Clock::now() - start).count() : -1;
}

// `total` idle connections (none sends a byte) from two source addresses, held by child
// processes of up to 12,500 each, against a server with its default cap per address; then 20
// updaters from a third address, and the slowest one's time to its verdict.
int IdleFlood(const Options& options) {
  Server server(options.server, options.serverArguments, /*capped=*/true);
  if (server.port() == 0) return 1;
  constexpr size_t kPerChild = 12500;
  std::vector<pid_t> children;
  int ready[2];
  if (pipe(ready) != 0) return 1;
  const auto start = Clock::now();
  for (size_t first = 0; first < options.flood; first += kPerChild) {
    const size_t count = std::min(kPerChild, options.flood - first);
    const uint32_t source = children.size() % 2 ? 0x7F000004u : 0x7F000002u;
    const pid_t child = fork();
    if (child == 0) {
      std::vector<int> held;
      for (size_t i = 0; i < count; ++i) {
        const int fd = ConnectBlocking(server.port(), source);
        if (fd >= 0) held.push_back(fd);
      }
      const uint32_t opened = static_cast<uint32_t>(held.size());
      ssize_t ignored = write(ready[1], &opened, sizeof opened);
      (void)ignored;
      pause();
      _exit(0);
    }
    children.push_back(child);
  }
  size_t opened = 0;
  for (size_t i = 0; i < children.size(); ++i) {
    uint32_t count = 0;
    if (read(ready[0], &count, sizeof count) == sizeof count) opened += count;
  }
  const double flood_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double worst = 0;
  int unanswered = 0;
  for (int i = 0; i < 20; ++i) {
    const double seconds = VerdictSeconds(server.port(), 0x7F000003u);
    if (seconds < 0) ++unanswered;
    worst = std::max(worst, seconds);
  }
  usleep(1100000);  // the next statistics line
  std::printf("%zu idle connections opened from 2 addresses in %.1f s; the server holds %ld\n", opened,
              flood_seconds, server.LatestClientCount());
  std::printf("20 updaters from a third address: %d without a verdict, the slowest in %.4f s\n", unanswered,
              worst);
  for (pid_t child : children) kill(child, SIGTERM);
  for (pid_t child : children) waitpid(child, nullptr, 0);
  std::printf("%s\n", server.StopForSummary().c_str());
  return 0;
}

std::vector<size_t> ParseCounts(const std::string& text) {
  std::vector<size_t> counts;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    size_t value = std::strtoul(item.c_str(), nullptr, 10);
    // Zero and text that is not a number are dropped, so "100000,abc,10000" becomes 10000 and
    // 100000 after sorting.
    if (value > 0) counts.push_back(std::min(value, kMaxConnections));
  }
  // Ascending order is required because LoadClient only adds connections; each target builds on
  // those already held.
  std::sort(counts.begin(), counts.end());
  return counts;
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string key = argv[i];
    if (i + 1 >= argc) return false;
    std::string value = argv[++i];
    if (key == "--server")
      options->server = value;
    else if (key == "--counts")
      options->counts = ParseCounts(value);
    else if (key == "--hold")
      options->holdSeconds = std::clamp(std::atoi(value.c_str()), 1, 120);
    else if (key == "--sources")
      options->sources = std::clamp(std::atoi(value.c_str()), 1, 200);
    else if (key == "--max-seconds")
      options->maxSeconds = std::clamp(std::atoi(value.c_str()), 10, 3600);
    else if (key == "--hellos")
      options->hellos = std::min<size_t>(std::strtoul(value.c_str(), nullptr, 10), 1000000);
    else if (key == "--compare")
      options->compare = std::min<size_t>(std::strtoul(value.c_str(), nullptr, 10), 10000000);
    else if (key == "--idle-flood")
      options->flood = std::min<size_t>(std::strtoul(value.c_str(), nullptr, 10), 200000);
    else if (key == "--rounds")
      options->rounds = std::clamp(std::atoi(value.c_str()), 1, 10);
    else if (key == "--client-threads")
      options->clientThreads = std::clamp(std::atoi(value.c_str()), 1, 64);
    else if (key == "--postgres")
      options->postgres = value;
    else if (key == "--profiles" || key == "--profiles-db")
      options->serverArguments.insert(options->serverArguments.end(), {key, value});
    else
      return false;
  }
  if (options->counts.empty() && options->hellos == 0 && options->compare == 0 && options->flood == 0)
    options->counts = {10000, 100000};
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(
        stderr,
        "usage: link_load [--server PATH] [--counts N,N...] [--hold S] [--sources N] [--max-seconds S] "
        "[--hellos N] [--profiles FILE] [--profiles-db URL] [--compare N [--rounds R] [--client-threads T] "
        "[--postgres URL]] [--idle-flood N]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const rlim_t descriptors = RaiseDescriptorLimit();
  const auto deadline = Clock::now() + std::chrono::seconds(options.maxSeconds);
  if (options.compare > 0) return CompareRecordings(options, deadline);
  if (options.flood > 0) return IdleFlood(options);
  Server server(options.server, options.serverArguments);
  if (server.port() == 0) {
    std::fprintf(stderr, "link_load: %s did not start\n", options.server.c_str());
    return 1;
  }
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  usleep(300000);
  const long baseline_kib = ResidentKiB(server.pid());
  std::printf("descriptor limit %llu, %d source addresses, server idle RSS %ld KiB\n",
              static_cast<unsigned long long>(descriptors), options.sources, baseline_kib);
  std::printf("%10s %10s %10s %12s %14s %12s %12s\n", "target", "held", "server", "RSS KiB", "bytes/conn",
              "CPU % core", "beats/s");

  if (options.hellos > 0) {
    HelloBurst burst(server.port(), options.sources);
    const double rate = burst.Run(options.hellos, deadline);
    std::printf("hellos %zu answered, %zu failed, %.0f hellos/s\n", burst.answered(), burst.failed(), rate);
  }
  LoadClient client(server.port(), options.sources);
  for (size_t target : options.counts) {
    client.RampTo(target, deadline);
    // Let the ramp's backlog settle, then measure over the hold window.
    client.HoldUntil(std::min(deadline, Clock::now() + std::chrono::seconds(3)));
    const long long ticks_before = ProcessorTicks(server.pid());
    const uint64_t beats_before = client.heartbeats();
    const auto measure_start = Clock::now();
    client.HoldUntil(std::min(deadline, measure_start + std::chrono::seconds(options.holdSeconds)));
    const double seconds = std::chrono::duration<double>(Clock::now() - measure_start).count();
    const double cpu = 100.0 * static_cast<double>(ProcessorTicks(server.pid()) - ticks_before) /
                       static_cast<double>(ticks_per_second) / seconds;
    const long rss = ResidentKiB(server.pid());
    const size_t held = client.open();
    const double per_connection =
        held ? (static_cast<double>(rss - baseline_kib) * 1024.0 / static_cast<double>(held)) : 0;
    std::printf("%10zu %10zu %10ld %12ld %14.0f %12.1f %12.0f\n", target, held, server.LatestClientCount(),
                rss, per_connection, cpu, static_cast<double>(client.heartbeats() - beats_before) / seconds);
    std::fflush(stdout);
    if (held < target) {
      std::printf("stopped at %zu connections (%zu failed connects, %zu dropped by the server)\n", held,
                  client.failed(), client.lost());
      break;
    }
    if (Clock::now() >= deadline) break;
  }
  std::printf("%s\n", server.StopForSummary().c_str());
  return 0;
}
