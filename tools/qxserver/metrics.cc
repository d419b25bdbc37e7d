#include "metrics.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qx::server {
namespace {

// Written once per metric name, with that name's samples right after it; the two labelled offer
// samples share one header.
void Metric(std::string* out, const char* name, const char* type, const char* help) {
  *out += "# HELP ";
  *out += name;
  *out += ' ';
  *out += help;
  *out += "\n# TYPE ";
  *out += name;
  *out += ' ';
  *out += type;
  *out += '\n';
}

void Sample(std::string* out, const char* name, const char* labels, uint64_t value) {
  *out += name;
  *out += labels;
  *out += ' ';
  *out += std::to_string(value);
  *out += '\n';
}

void Sample(std::string* out, const char* name, double value) {
  // A line over 63 characters would be cut and lose its line feed. The longest name passed here
  // has 35 characters, which leaves 26 for the number.
  char text[64];
  std::snprintf(text, sizeof text, "%s %.6f\n", name, value);
  *out += text;
}

void Counter(std::string* out, const char* name, const char* help, uint64_t value) {
  Metric(out, name, "counter", help);
  Sample(out, name, "", value);
}

void Gauge(std::string* out, const char* name, const char* help, uint64_t value) {
  Metric(out, name, "gauge", help);
  Sample(out, name, "", value);
}

// A label value as the exposition format wants it: backslash, quote and line feed escaped.
std::string LabelValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// The releases of the offer in force: one sample per release of each gauge, labelled with its
// place in the manifest and its version.
void RenderReleases(std::string* out, const std::vector<ReleaseGauge>& releases) {
  std::vector<std::string> labels;
  for (size_t i = 0; i < releases.size(); ++i)
    labels.push_back("{position=\"" + std::to_string(i + 1) + "\",version=\"" +
                     LabelValue(releases[i].version) + "\"}");
  Metric(out, "qxserver_release_info", "gauge",
         "The releases of the offer in force, in the manifest's order.");
  for (const std::string& label : labels) Sample(out, "qxserver_release_info", label.c_str(), 1);
  Metric(out, "qxserver_release_rollout_ratio", "gauge",
         "The share of its targeted machines each release is rolled out to, 0 to 1.");
  for (size_t i = 0; i < releases.size(); ++i) {
    char value[32];
    std::snprintf(value, sizeof value, " %.4f\n", releases[i].rolloutRatio);
    *out += "qxserver_release_rollout_ratio" + labels[i] + value;
  }
  Metric(out, "qxserver_release_paused", "gauge", "1 when the release is paused: offered to nobody.");
  for (size_t i = 0; i < releases.size(); ++i)
    Sample(out, "qxserver_release_paused", labels[i].c_str(), releases[i].paused ? 1 : 0);
  Metric(out, "qxserver_release_offers_total", "counter",
         "VersionOffers of each release in force, since the start (kept while the version stays listed).");
  for (size_t i = 0; i < releases.size(); ++i)
    Sample(out, "qxserver_release_offers_total", labels[i].c_str(), releases[i].offers);
}

const char* StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 503:
      return "Service Unavailable";
    default:
      return "Request Header Fields Too Large";
  }
}

}  // namespace

std::string RenderMetrics(const MetricsSnapshot& s) {
  std::string out;
  out.reserve(4096);
  Metric(&out, "qxserver_clients_connected", "gauge", "Clients connected now.");
  Sample(&out, "qxserver_clients_connected", "", s.connected);
  Counter(&out, "qxserver_connections_accepted_total", "Connections accepted.", s.accepted);
  Counter(&out, "qxserver_hellos_total", "Hellos answered (one per connection).", s.hellos);
  Metric(&out, "qxserver_version_offers_total", "counter",
         "VersionOffers sent: offer=\"release\" a release of the manifest, offer=\"none\" 0.0.0 (no release "
         "targets the machine and takes it in: outside the rollouts, paused, or not targeted).");
  Sample(&out, "qxserver_version_offers_total", "{offer=\"release\"}", s.releaseOffers);
  Sample(&out, "qxserver_version_offers_total", "{offer=\"none\"}", s.noUpdateOffers);
  Counter(&out, "qxserver_repeated_hellos_total", "Second Hellos on one connection, which end it.",
          s.repeatedHellos);
  Counter(&out, "qxserver_heartbeats_total", "Heartbeats received.", s.heartbeats);
  Counter(&out, "qxserver_malformed_streams_total",
          "Connections ended for a message that is neither Hello nor Heartbeat.", s.malformed);
  Counter(&out, "qxserver_close_notices_total", "CloseNotices sent at shutdown.", s.closeNotices);
  Counter(&out, "qxserver_profile_lines_queued_total", "Profile lines queued for the profile file.",
          s.profilesQueued);
  Counter(&out, "qxserver_profile_lines_written_total", "Profile lines written to the profile file.",
          s.profilesWritten);
  Counter(&out, "qxserver_profile_lines_dropped_total",
          "Profile lines dropped: the queue was full or the write failed.", s.profilesDropped);
  if (s.database) {
    Counter(&out, "qxserver_profile_rows_queued_total", "Profile rows queued for the profile database.",
            s.rowsQueued);
    Counter(&out, "qxserver_profile_rows_written_total", "Profile rows committed to the profile database.",
            s.rowsWritten);
    Counter(
        &out, "qxserver_profile_rows_dropped_total",
        "Profile rows dropped: the queue was full, or the batch failed or came while the database was away.",
        s.rowsDropped);
  }
  Counter(&out, "qxserver_malformed_hellos_total",
          "Hellos answered but not recorded: not what an updater sends (fixed byte, tag or processors).",
          s.malformedHellos);
  Metric(&out, "qxserver_connections_refused_total", "counter",
         "Connections closed at once: reason=\"address_cap\" their source holds its cap, reason=\"full\" no "
         "descriptors to spare.");
  Sample(&out, "qxserver_connections_refused_total", "{reason=\"address_cap\"}", s.refusedPerAddress);
  Sample(&out, "qxserver_connections_refused_total", "{reason=\"full\"}", s.refusedFull);
  Counter(&out, "qxserver_hello_timeouts_total", "Clients dropped for not sending their Hello in time.",
          s.helloTimeouts);
  Gauge(&out, "qxserver_client_capacity", "The most clients the server holds at once (its descriptors).",
        s.clientCapacity);
  Counter(&out, "qxserver_manifest_loads_total", "Manifests taken as the offer, the first included.",
          s.manifestLoads);
  Counter(&out, "qxserver_manifest_load_failures_total",
          "Manifests that could not be read or were not valid; the offer stayed as it was.",
          s.manifestFailures);
  if (s.database)
    Gauge(&out, "qxserver_profile_database_up",
          "1 when the profile database answered the last time it was asked.", s.databaseReachable ? 1 : 0);
  RenderReleases(&out, s.releases);
  Metric(&out, "qxserver_event_loop_lag_seconds", "gauge",
         "How late the slowest worker loop handled its last once-a-second tick.");
  Sample(&out, "qxserver_event_loop_lag_seconds", s.loopLagSeconds);
  Metric(&out, "qxserver_event_loop_lag_max_seconds", "gauge",
         "The latest any worker loop has handled a once-a-second tick since the start.");
  Sample(&out, "qxserver_event_loop_lag_max_seconds", s.maxLoopLagSeconds);
  return out;
}

int MetricsRequestStatus(const std::string& head, MetricsRoute* route, bool* head_only) {
  const size_t line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  const size_t first = line.find(' ');
  const size_t second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
  if (second == std::string::npos || line.compare(second + 1, 7, "HTTP/1.") != 0) return 400;
  const std::string method = line.substr(0, first);
  const std::string target = line.substr(first + 1, second - first - 1);
  if (method != "GET" && method != "HEAD") return 405;
  const std::string path = target.substr(0, target.find('?'));
  MetricsRoute found;
  if (path == "/metrics") {
    found = MetricsRoute::kMetrics;
  } else if (path == "/healthz") {
    found = MetricsRoute::kHealth;
  } else if (path == "/readyz") {
    found = MetricsRoute::kReady;
  } else {
    return 404;
  }
  if (route) *route = found;
  if (head_only) *head_only = method == "HEAD";
  return 200;
}

MetricsEndpoint::MetricsEndpoint(int listener, int epoll) : listener_(listener), epoll_(epoll) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener_;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &event);
}

// The endpoint owns the listener and closes it, but not the epoll set, which must still be open
// here because Close removes descriptors from it.
MetricsEndpoint::~MetricsEndpoint() {
  for (Connection& connection : connections_) {
    if (connection.fd >= 0) Close(&connection);
  }
  close(listener_);
}

// Free slots hold -1, so asking about -1 would answer true; pass a real descriptor.
bool MetricsEndpoint::Owns(int fd) const {
  if (fd == listener_) return true;
  for (const Connection& connection : connections_) {
    if (connection.fd == fd) return true;
  }
  return false;
}

MetricsEndpoint::Connection* MetricsEndpoint::Find(int fd) {
  for (Connection& connection : connections_) {
    if (connection.fd == fd) return &connection;
  }
  return nullptr;
}

MetricsEndpoint::Connection* MetricsEndpoint::OldestUnfinished() {
  Connection* oldest = nullptr;
  for (Connection& connection : connections_) {
    // Answered ones are gone within a round trip; unfinished ones may never send a byte.
    if (connection.fd < 0 || connection.draining || !connection.response.empty()) continue;
    if (oldest == nullptr || connection.serial < oldest->serial) oldest = &connection;
  }
  return oldest;
}

void MetricsEndpoint::Ready(int fd, const Responder& respond) {
  if (fd == listener_) {
    AcceptAll(respond);
    return;
  }
  Connection* connection = Find(fd);
  if (connection == nullptr) return;
  if (connection->draining) {
    Drain(connection);
  } else if (connection->response.empty()) {
    ReadHead(connection, respond);
  } else {
    Flush(connection);
  }
}

// Accepts what waits; when every slot is taken, the oldest connection that has not finished its
// request gives up its slot, and only when all of them are being answered do new ones wait in the
// backlog. A request already in the socket is answered at once.
void MetricsEndpoint::AcceptAll(const Responder& respond) {
  for (;;) {
    if (open_ == kMaxConnections) {
      Connection* oldest = OldestUnfinished();
      if (oldest == nullptr) {
        // Full of answers under way: stop watching the listener until a slot frees.
        PauseListener();
        return;
      }
      Close(oldest);
    }
    int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or memory: wait for the next sweep instead of spinning.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) PauseListener();
      return;
    }
    Connection* slot = Find(-1);
    *slot = Connection{};
    slot->fd = fd;
    slot->openedAt = now_;
    slot->serial = ++accepted_;
    ++open_;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
      Close(slot);
      continue;
    }
    ReadHead(slot, respond);
  }
}

void MetricsEndpoint::ReadHead(Connection* connection, const Responder& respond) {
  char buffer[1024];
  for (;;) {
    ssize_t got = recv(connection->fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0) {
      Close(connection);
      return;
    }
    connection->head.append(buffer, static_cast<size_t>(got));
    const size_t end = connection->head.find("\r\n\r\n");
    if (end != std::string::npos) {
      MetricsRoute route = MetricsRoute::kMetrics;
      bool head_only = false;
      const int status = MetricsRequestStatus(connection->head.substr(0, end + 2), &route, &head_only);
      if (status != 200) {
        StartResponse(connection, status, std::string(StatusText(status)) + "\n");
        return;
      }
      const MetricsAnswer answer = respond(route);
      StartResponse(connection, answer.status, answer.body, route == MetricsRoute::kMetrics, head_only);
      return;
    }
    if (connection->head.size() > kMaxRequestHead) {
      StartResponse(connection, 431, std::string(StatusText(431)) + "\n");
      return;
    }
  }
}

void MetricsEndpoint::StartResponse(Connection* connection, int status, const std::string& body,
                                    bool exposition, bool head_only) {
  connection->head.clear();
  connection->head.shrink_to_fit();
  const char* type = exposition ? "text/plain; version=0.0.4; charset=utf-8" : "text/plain; charset=utf-8";
  // A HEAD gets the GET's head (its length included) without the body; a 405 names what is allowed.
  connection->response = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) +
                         "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                         (status == 405 ? "\r\nAllow: GET, HEAD" : "") + "\r\nConnection: close\r\n\r\n" +
                         (head_only ? std::string() : body);
  WatchFor(connection, EPOLLOUT);
  Flush(connection);
}

void MetricsEndpoint::WatchFor(Connection* connection, uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.fd = connection->fd;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, connection->fd, &event);
}

void MetricsEndpoint::Flush(Connection* connection) {
  while (connection->sent < connection->response.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE, which by
    // default ends the process.
    ssize_t put = send(connection->fd, connection->response.data() + connection->sent,
                       connection->response.size() - connection->sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // EPOLLOUT brings the rest
    if (put <= 0) break;
    connection->sent += static_cast<size_t>(put);
  }
  // Bytes left over here mean that send failed, so there is nothing to drain for.
  if (connection->sent < connection->response.size()) {
    Close(connection);
    return;
  }
  // The answer is out: end the sending side and read what the scraper still sends until it
  // closes (or the deadline), so that closing with unread bytes cannot reset the connection
  // before the scraper has read the answer.
  shutdown(connection->fd, SHUT_WR);
  connection->draining = true;
  connection->response.clear();
  connection->response.shrink_to_fit();
  // EPOLLOUT must go, as a writable socket would wake the loop again and again.
  WatchFor(connection, EPOLLIN);
  Drain(connection);
}

// Throws away what arrives until end of stream or an error. A peer that never closes is ended by
// Sweep.
void MetricsEndpoint::Drain(Connection* connection) {
  char sink[1024];
  for (;;) {
    ssize_t got = recv(connection->fd, sink, sizeof sink, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0) break;
  }
  Close(connection);
}

// Call once per open slot, since each call lowers open_. The descriptor leaves the epoll set
// before it is closed, while its number still belongs to this connection.
void MetricsEndpoint::Close(Connection* connection) {
  epoll_ctl(epoll_, EPOLL_CTL_DEL, connection->fd, nullptr);
  close(connection->fd);
  *connection = Connection{};
  --open_;
  ResumeListener();
}

void MetricsEndpoint::PauseListener() {
  if (!watching_listener_) return;
  epoll_ctl(epoll_, EPOLL_CTL_DEL, listener_, nullptr);
  watching_listener_ = false;
}

void MetricsEndpoint::ResumeListener() {
  // With all slots busy the listener stays unwatched; the next Close tries again.
  if (watching_listener_ || open_ == kMaxConnections) return;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener_;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &event);
  watching_listener_ = true;
}

void MetricsEndpoint::Sweep(uint64_t now_seconds) {
  now_ = now_seconds;
  for (Connection& connection : connections_) {
    // The subtraction is unsigned, so a clock that went backwards would wrap and close connections
    // early. Progress does not extend the deadline.
    if (connection.fd >= 0 && now_ - connection.openedAt >= kDeadlineSeconds) Close(&connection);
  }
  // Needed even when nothing was closed: after a failed accept there may be no connection whose
  // Close would resume the listener.
  ResumeListener();
}

}  // namespace qx::server
