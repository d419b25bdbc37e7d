#include "update_server.h"

#include <asio.hpp>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "profile_json.h"

namespace qx::server {
namespace {

using Tcp = asio::ip::tcp;
using Socket = asio::basic_stream_socket<Tcp, asio::io_context::executor_type>;

// The offer every worker answers with; replaced whole when the manifest changes.
class OfferBoard {
 public:
  explicit OfferBoard(const Offer& offer) { Set(offer); }
  void Set(const Offer& offer) {
    std::lock_guard<std::mutex> hold(lock_);
    encoded_ = EncodeVersionOffer({offer.major, offer.minor, offer.build, PackageSizeField(offer.sizeBytes)});
  }
  std::array<uint8_t, kVersionOfferSize> Get() const {
    std::lock_guard<std::mutex> hold(lock_);
    return encoded_;
  }

 private:
  mutable std::mutex lock_;
  std::array<uint8_t, kVersionOfferSize> encoded_{};
};

class ProfileLog {
 public:
  explicit ProfileLog(const std::string& path) {
    if (!path.empty()) file_ = std::fopen(path.c_str(), "a");
  }
  ~ProfileLog() {
    if (file_) std::fclose(file_);
  }
  bool ok(const std::string& path) const { return path.empty() || file_; }
  void Record(const std::string& peer, const uint8_t* profile) {
    if (!file_) return;
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
    std::string line = ProfileJsonLine(peer, now, profile) + "\n";
    std::lock_guard<std::mutex> hold(lock_);
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
  }

 private:
  std::mutex lock_;
  std::FILE* file_ = nullptr;
};

struct Shared {
  const ServerOptions& options;
  OfferBoard offers;
  ProfileLog log;
  ServerStats stats;
};

// One connection. Small on purpose: an idle client costs this object, its pending wait and the
// event loop's per-socket record. The Hello's buffer exists only while a Hello is read.
struct Client {
  explicit Client(Socket s) : socket(std::move(s)) {}
  Socket socket;
  ClientStreamParser parser;
  Client* prev = nullptr;
  Client* next = nullptr;
  uint32_t lastHeard = 0;  // the worker's second count
  uint32_t heartbeats = 0;
  bool offered = false;
  bool waiting = false;  // a wait is pending: its handler frees a dropped client
  bool dropped = false;
};

class Worker {
 public:
  explicit Worker(Shared& shared) : shared_(shared), io_(1), tick_timer_(io_) {}

  asio::io_context& io() { return io_; }

  void Start() {
    ScheduleTick();
    thread_ = std::thread([this] { io_.run(); });
  }

  // Takes a new connection (called on this worker's thread).
  void Adopt(Socket socket) {
    asio::error_code ignored;
    socket.non_blocking(true, ignored);
    socket.set_option(Tcp::no_delay(true), ignored);
    auto* client = new Client(std::move(socket));
    client->lastHeard = seconds_;
    client->next = head_;
    if (head_) head_->prev = client;
    head_ = client;
    shared_.stats.connected.fetch_add(1, std::memory_order_relaxed);
    WaitForData(client);
  }

  // Sends every client a CloseNotice, closes them and ends the loop; then waits for the thread.
  void StopAndJoin() {
    asio::post(io_, [this] {
      const auto notice = EncodeCloseNotice({});
      while (head_) {
        asio::error_code ignored;
        head_->socket.write_some(asio::buffer(notice), ignored);
        Drop(head_);
      }
      io_.stop();
    });
    if (thread_.joinable()) thread_.join();
  }

 private:
  void WaitForData(Client* client) {
    client->waiting = true;
    client->socket.async_wait(Socket::wait_read, [this, client](const asio::error_code& error) {
      client->waiting = false;
      if (client->dropped) {
        delete client;
        return;
      }
      if (error) {
        Drop(client);
        return;
      }
      if (ReadAvailable(client)) WaitForData(client);
    });
  }

  // Reads until the socket has nothing more; false when the client was dropped.
  bool ReadAvailable(Client* client) {
    for (;;) {
      asio::error_code error;
      size_t got = client->socket.read_some(asio::buffer(buffer_), error);
      if (error == asio::error::would_block || error == asio::error::try_again) return true;
      if (error || got == 0) {
        Drop(client);
        return false;
      }
      client->lastHeard = seconds_;
      if (!Consume(client, buffer_, got)) return false;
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
          Drop(client);
          return false;
      }
      at += used;
    }
    return true;
  }

  bool OnHello(Client* client) {
    shared_.stats.hellos.fetch_add(1, std::memory_order_relaxed);
    asio::error_code error;
    auto peer = client->socket.remote_endpoint(error);
    std::string peer_text = error ? "?" : peer.address().to_string() + ":" + std::to_string(peer.port());
    shared_.log.Record(peer_text, client->parser.profile());
    if (client->offered) return true;  // one offer per connection
    client->offered = true;
    const auto offer = shared_.offers.Get();
    size_t sent = client->socket.write_some(asio::buffer(offer), error);
    if (error || sent != offer.size()) {
      Drop(client);
      return false;
    }
    return true;
  }

  void Drop(Client* client) {
    if (client->dropped) return;
    client->dropped = true;
    if (client->prev) client->prev->next = client->next;
    if (client->next) client->next->prev = client->prev;
    if (head_ == client) head_ = client->next;
    asio::error_code ignored;
    client->socket.close(ignored);
    shared_.stats.connected.fetch_sub(1, std::memory_order_relaxed);
    shared_.stats.dropped.fetch_add(1, std::memory_order_relaxed);
    if (!client->waiting) delete client;
  }

  void ScheduleTick() {
    tick_timer_.expires_after(std::chrono::seconds(1));
    tick_timer_.async_wait([this](const asio::error_code& error) {
      if (error) return;
      ++seconds_;
      DropSilentClients();
      ScheduleTick();
    });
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

  Shared& shared_;
  asio::io_context io_;
  asio::steady_timer tick_timer_;
  std::thread thread_;
  Client* head_ = nullptr;
  uint32_t seconds_ = 0;
  uint8_t buffer_[4096];
};

class Acceptor {
 public:
  Acceptor(asio::io_context& io, Tcp::endpoint endpoint, std::vector<std::unique_ptr<Worker>>& workers, Shared& shared)
      : acceptor_(io), workers_(workers), shared_(shared) {
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(Tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
  }
  Tcp::endpoint local_endpoint() const { return acceptor_.local_endpoint(); }
  void Start() { AcceptNext(); }
  void Stop() {
    asio::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  void AcceptNext() {
    Worker& worker = *workers_[next_worker_];
    next_worker_ = (next_worker_ + 1) % workers_.size();
    acceptor_.async_accept(worker.io().get_executor(), [this, &worker](const asio::error_code& error, Socket socket) {
      if (error == asio::error::operation_aborted) return;
      if (!error) {
        shared_.stats.accepted.fetch_add(1, std::memory_order_relaxed);
        auto* handed = new Socket(std::move(socket));
        asio::post(worker.io(), [&worker, handed] {
          worker.Adopt(std::move(*handed));
          delete handed;
        });
      } else if (error == asio::error::no_descriptors) {
        // Out of descriptors: pause briefly instead of spinning on the same failure.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      AcceptNext();
    });
  }

  Tcp::acceptor acceptor_;
  std::vector<std::unique_ptr<Worker>>& workers_;
  Shared& shared_;
  size_t next_worker_ = 0;
};

int64_t FileChangeStamp(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return -1;
  return (static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec) ^ info.st_size;
}

bool LoadManifest(const std::string& path, Offer* offer) {
  std::ifstream in(path);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  return ParseManifest(text.str(), offer);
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

}  // namespace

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

bool ParseManifest(const std::string& text, Offer* offer) {
  Offer parsed;
  bool have_version = false;
  bool have_size = false;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    line = Trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    size_t equals = line.find('=');
    if (equals == std::string::npos) return false;
    std::string key = Trim(line.substr(0, equals));
    std::string value = Trim(line.substr(equals + 1));
    if (key == "version") {
      if (!ParseVersion(value, &parsed)) return false;
      have_version = true;
    } else if (key == "size_bytes") {
      if (!ParseUnsigned(value, UINT64_MAX / 1000, &parsed.sizeBytes)) return false;
      have_size = true;
    } else {
      return false;
    }
  }
  if (!have_version || !have_size) return false;
  *offer = parsed;
  return true;
}

int RunUpdateServer(const ServerOptions& options) {
  Shared shared{options, OfferBoard(options.offer), ProfileLog(options.profilesPath), {}};
  if (!shared.log.ok(options.profilesPath)) {
    std::fprintf(stderr, "qxserver: cannot open %s for appending\n", options.profilesPath.c_str());
    return 1;
  }
  if (!options.manifestPath.empty()) {
    Offer offer;
    if (!LoadManifest(options.manifestPath, &offer)) {
      std::fprintf(stderr, "qxserver: cannot read the manifest %s\n", options.manifestPath.c_str());
      return 1;
    }
    shared.offers.Set(offer);
  }

  asio::io_context io(1);
  asio::error_code error;
  auto address = asio::ip::make_address(options.address, error);
  if (error) {
    std::fprintf(stderr, "qxserver: not an address: %s\n", options.address.c_str());
    return 2;
  }
  unsigned count = options.workers ? options.workers : std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<Worker>> workers;
  for (unsigned i = 0; i < count; ++i) workers.push_back(std::make_unique<Worker>(shared));

  std::unique_ptr<Acceptor> acceptor;
  try {
    acceptor = std::make_unique<Acceptor>(io, Tcp::endpoint(address, options.port), workers, shared);
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "qxserver: cannot listen on %s:%u: %s\n", options.address.c_str(), options.port, e.what());
    return 1;
  }
  for (auto& worker : workers) worker->Start();
  Tcp::endpoint local = acceptor->local_endpoint();
  std::printf("listening on %s:%u\n", local.address().to_string().c_str(), local.port());
  std::fflush(stdout);
  acceptor->Start();

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code&, int) {
    acceptor->Stop();
    io.stop();
  });

  // Once a second: the manifest (re-read when its file changes) and the statistics line.
  asio::steady_timer housekeeping(io);
  int64_t manifest_stamp = options.manifestPath.empty() ? -1 : FileChangeStamp(options.manifestPath);
  uint32_t elapsed = 0;
  std::function<void()> schedule = [&] {
    housekeeping.expires_after(std::chrono::seconds(1));
    housekeeping.async_wait([&](const asio::error_code& e) {
      if (e) return;
      ++elapsed;
      if (!options.manifestPath.empty()) {
        int64_t stamp = FileChangeStamp(options.manifestPath);
        Offer offer;
        if (stamp != manifest_stamp && LoadManifest(options.manifestPath, &offer)) {
          manifest_stamp = stamp;
          shared.offers.Set(offer);
          std::printf("offer %u.%u.%u, %llu bytes\n", offer.major, offer.minor, offer.build,
                      static_cast<unsigned long long>(offer.sizeBytes));
          std::fflush(stdout);
        }
      }
      if (options.statsSeconds && elapsed % options.statsSeconds == 0) {
        std::printf("clients %llu hellos %llu heartbeats %llu dropped %llu\n",
                    static_cast<unsigned long long>(shared.stats.connected.load()),
                    static_cast<unsigned long long>(shared.stats.hellos.load()),
                    static_cast<unsigned long long>(shared.stats.heartbeats.load()),
                    static_cast<unsigned long long>(shared.stats.dropped.load()));
        std::fflush(stdout);
      }
      schedule();
    });
  };
  schedule();

  io.run();
  for (auto& worker : workers) worker->StopAndJoin();
  std::printf("stopped: accepted %llu hellos %llu heartbeats %llu\n",
              static_cast<unsigned long long>(shared.stats.accepted.load()),
              static_cast<unsigned long long>(shared.stats.hellos.load()),
              static_cast<unsigned long long>(shared.stats.heartbeats.load()));
  std::fflush(stdout);
  return 0;
}

}  // namespace qx::server
