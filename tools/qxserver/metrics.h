// The metrics endpoint: GET /metrics answers the server's counters in the Prometheus text
// exposition format (version 0.0.4) over plain HTTP/1.x; GET /healthz says the server's loop
// answers, GET /readyz whether it is ready for updaters (503 when not).
//
// It runs in the acceptor's event loop and is small on purpose: a fixed number of connections, a
// bounded request head, one request per connection (Connection: close), and a deadline for the
// whole exchange, so a slow or hostile scraper costs a few kilobytes and never a thread. When every
// place is taken, a new connection takes the place of the oldest one that has not finished its
// request, so silent connections cannot keep a scraper out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qx::server {

// One release of the offer in force, as the metrics show it.
struct ReleaseGauge {
  std::string version;      // "2.6.0"
  double rolloutRatio = 1;  // the share of its targeted machines, 0 to 1
  bool paused = false;
  uint64_t offers = 0;  // VersionOffers of this version since the start
};

struct MetricsSnapshot {
  uint64_t connected = 0;
  uint64_t accepted = 0;
  uint64_t hellos = 0;
  uint64_t releaseOffers = 0;
  uint64_t noUpdateOffers = 0;
  uint64_t repeatedHellos = 0;
  uint64_t heartbeats = 0;
  uint64_t malformed = 0;
  uint64_t closeNotices = 0;
  uint64_t profilesQueued = 0;
  uint64_t profilesWritten = 0;
  uint64_t profilesDropped = 0;
  bool database = false;  // the rows below are rendered only with a profile database
  uint64_t rowsQueued = 0;
  uint64_t rowsWritten = 0;
  uint64_t rowsDropped = 0;
  double loopLagSeconds = 0;     // the slowest worker loop's lateness at its last tick
  double maxLoopLagSeconds = 0;  // the largest lateness any worker loop has shown
  uint64_t malformedHellos = 0;
  uint64_t refusedPerAddress = 0;
  uint64_t refusedFull = 0;
  uint64_t helloTimeouts = 0;
  uint64_t clientCapacity = 0;  // the most clients held at once (descriptors to spare)
  uint64_t manifestLoads = 0;
  uint64_t manifestFailures = 0;
  bool databaseReachable = false;      // rendered only with a profile database
  std::vector<ReleaseGauge> releases;  // the offer in force, in the manifest's order
};

// The paths the endpoint answers.
enum class MetricsRoute { kMetrics, kHealth, kReady };

// What a route answers with: its status (200, or 503 when not ready) and body.
struct MetricsAnswer {
  int status = 200;
  std::string body;
};

// The exposition text: a HELP and a TYPE line before each metric's samples.
std::string RenderMetrics(const MetricsSnapshot& snapshot);

class MetricsEndpoint {
 public:
  static constexpr size_t kMaxConnections = 32;  // past it a new one takes an unfinished one's place
  static constexpr size_t kMaxRequestHead = 4096;
  static constexpr uint64_t kDeadlineSeconds = 5;  // for the whole exchange

  using Responder = std::function<MetricsAnswer(MetricsRoute)>;

  // Takes the listening socket (non-blocking) and the epoll set its sockets join; each
  // registered descriptor is its own epoll data.fd.
  MetricsEndpoint(int listener, int epoll);
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // Whether `fd` is the endpoint's listener or one of its connections.
  bool Owns(int fd) const;
  // Handles readiness of an owned descriptor; `respond` makes the answer of a known path.
  void Ready(int fd, const Responder& respond);
  // Closes connections past their deadline and resumes accepting after a failed accept; call
  // about once a second with a monotonic second count.
  void Sweep(uint64_t now_seconds);

 private:
  struct Connection {
    int fd = -1;  // -1: a free slot
    uint64_t openedAt = 0;
    uint64_t serial = 0;  // the order of acceptance: the lowest is the oldest
    std::string head;
    std::string response;  // empty until the head is complete
    size_t sent = 0;
    bool draining = false;  // answered; reading to the scraper's end of stream
  };

  void AcceptAll(const Responder& respond);
  Connection* Find(int fd);
  // The oldest connection still reading its request head, or nullptr.
  Connection* OldestUnfinished();
  void ReadHead(Connection* connection, const Responder& respond);
  void StartResponse(Connection* connection, int status, const std::string& body, bool exposition = false,
                     bool head_only = false);
  // The events the loop waits for on the connection from now on (EPOLLIN or EPOLLOUT).
  void WatchFor(Connection* connection, uint32_t events);
  void Flush(Connection* connection);
  void Drain(Connection* connection);
  void Close(Connection* connection);
  void PauseListener();   // stops watching the listener (all slots busy, or accept failing)
  void ResumeListener();  // watches it again when a slot is free

  int listener_;
  int epoll_;
  uint64_t now_ = 0;
  Connection connections_[kMaxConnections];
  size_t open_ = 0;
  uint64_t accepted_ = 0;
  bool watching_listener_ = true;
};

// The status a request head gets: 200 for GET or HEAD /metrics, /healthz or /readyz (with or
// without a query; the path in `*route`, whether only the head is asked for in `*head_only`), 404
// for another path, 405 for another method, 400 when the request line is malformed.
int MetricsRequestStatus(const std::string& head, MetricsRoute* route = nullptr, bool* head_only = nullptr);

}  // namespace qx::server
