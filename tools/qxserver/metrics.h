// The metrics endpoint: GET /metrics answers the server's counters in the Prometheus text
// exposition format (version 0.0.4) over plain HTTP/1.x.
//
// It runs in the acceptor's event loop and is small on purpose: a few connections at once, a
// bounded request head, one request per connection (Connection: close), and a deadline for the
// whole exchange, so a
// slow or hostile scraper costs a few kilobytes and never a thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qx::server {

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
};

// The exposition text: a HELP and a TYPE line before each metric's samples.
std::string RenderMetrics(const MetricsSnapshot& snapshot);

class MetricsEndpoint {
 public:
  static constexpr size_t kMaxConnections = 8;  // more wait in the listen backlog
  static constexpr size_t kMaxRequestHead = 4096;
  static constexpr uint64_t kDeadlineSeconds = 5;  // for the whole exchange

  // Takes the listening socket (non-blocking) and the epoll set its sockets join; each
  // registered descriptor is its own epoll data.fd.
  MetricsEndpoint(int listener, int epoll);
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // Whether `fd` is the endpoint's listener or one of its connections.
  bool Owns(int fd) const;
  // Handles readiness of an owned descriptor; `render` makes the body of a GET /metrics.
  void Ready(int fd, const std::function<std::string()>& render);
  // Closes connections past their deadline and resumes accepting after a failed accept; call
  // about once a second with a monotonic second count.
  void Sweep(uint64_t now_seconds);

 private:
  struct Connection {
    int fd = -1;  // -1: a free slot
    uint64_t openedAt = 0;
    std::string head;
    std::string response;  // empty until the head is complete
    size_t sent = 0;
    bool draining = false;  // answered; reading to the scraper's end of stream
  };

  void AcceptAll();
  Connection* Find(int fd);
  void ReadHead(Connection* connection, const std::function<std::string()>& render);
  void StartResponse(Connection* connection, int status, const std::string& body);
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
  bool watching_listener_ = true;
};

// The status a request head gets: 200 for GET /metrics (with or without a query), 404 for
// another path, 405 for another method, 400 when the request line is malformed.
int MetricsRequestStatus(const std::string& head);

}  // namespace qx::server
