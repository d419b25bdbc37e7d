#include "connection_guard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "object_store.h"

namespace qx::store {
namespace {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

Deadline SecondsFromNow(int seconds) { return Clock::now() + std::chrono::seconds(seconds); }

// After a refused request: what the client still sends is read and thrown away for at most this
// long and this much, so that closing does not reset the connection before the client has read
// the answer. Nothing of it is kept.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 256 * 1024;

// Waits until `fd` is ready for `events` or `deadline` passes.
bool WaitReady(int fd, short events, Deadline deadline) {
  for (;;) {
    // Rounded up, so that a false return means the deadline has passed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd ready{fd, events, 0};
    const int got = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (got > 0) return true;
    if (got < 0 && errno != EINTR) return false;
  }
}

// "ADDRESS" and port of either end of a connected socket.
void SocketAddress(int fd, bool peer, std::string* ip, int* port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int result = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                          : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ip->clear();
  *port = 0;
  if (result != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    *port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    *port = ntohs(v6->sin6_port);
  }
  *ip = text;
}

std::string PeerText(int fd) {
  std::string ip;
  int port = 0;
  SocketAddress(fd, true, &ip, &port);
  return ip + ":" + std::to_string(port);
}

void LogConnection(int fd, const char* what) {
  std::fprintf(stderr, "qxstore: %s %s\n", Printable(PeerText(fd)).c_str(), what);
}

// The bytes of one connection, plain or TLS, on a non-blocking socket.
class Transport {
 public:
  explicit Transport(int fd) : fd_(fd) {}
  virtual ~Transport() = default;
  int fd() const { return fd_; }

  // Up to `size` bytes, waiting until `deadline`: the count, 0 at the end of the stream, -1 on an
  // error or at the deadline.
  virtual ssize_t Read(char* buffer, size_t size, Deadline deadline) = 0;
  // Part or all of `size` bytes, waiting until `deadline` for room: the count, -1 on an error or
  // at the deadline.
  virtual ssize_t Write(const char* data, size_t size, Deadline deadline) = 0;
  // Bytes can be read without waiting.
  virtual bool ReadableNow() = 0;
  // Ends the sending direction; reading stays possible.
  virtual void EndSending() { ::shutdown(fd_, SHUT_WR); }

 protected:
  const int fd_;
};

class PlainTransport : public Transport {
 public:
  using Transport::Transport;

  ssize_t Read(char* buffer, size_t size, Deadline deadline) override {
    for (;;) {
      const ssize_t got = ::recv(fd_, buffer, size, 0);
      if (got >= 0) return got;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!WaitReady(fd_, POLLIN, deadline)) return -1;
    }
  }

  ssize_t Write(const char* data, size_t size, Deadline deadline) override {
    for (;;) {
      const ssize_t sent = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (sent >= 0) return sent;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!WaitReady(fd_, POLLOUT, deadline)) return -1;
    }
  }

  bool ReadableNow() override { return WaitReady(fd_, POLLIN, Clock::now() + std::chrono::milliseconds(1)); }
};

class TlsTransport : public Transport {
 public:
  TlsTransport(SSL_CTX* context, int fd) : Transport(fd), ssl_(SSL_new(context)) {
    if (ssl_ == nullptr) return;
    SSL_set_fd(ssl_, fd);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }
  ~TlsTransport() override {
    if (ssl_ == nullptr) return;
    if (handshaken_) {
      ERR_clear_error();
      SSL_shutdown(ssl_);  // one close_notify, not waited for
    }
    SSL_free(ssl_);
  }

  // The TLS handshake, within `deadline`.
  bool Accept(Deadline deadline) {
    if (ssl_ == nullptr) return false;
    for (;;) {
      ERR_clear_error();
      const int result = SSL_accept(ssl_);
      if (result == 1) return handshaken_ = true;
      if (!WaitFor(result, deadline)) return false;
    }
  }

  ssize_t Read(char* buffer, size_t size, Deadline deadline) override {
    for (;;) {
      ERR_clear_error();
      const int got = SSL_read(ssl_, buffer, static_cast<int>(std::min<size_t>(size, INT_MAX)));
      if (got > 0) return got;
      if (SSL_get_error(ssl_, got) == SSL_ERROR_ZERO_RETURN) return 0;
      if (!WaitFor(got, deadline)) return -1;
    }
  }

  ssize_t Write(const char* data, size_t size, Deadline deadline) override {
    for (;;) {
      ERR_clear_error();
      const int sent = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(size, INT_MAX)));
      if (sent > 0) return sent;
      if (!WaitFor(sent, deadline)) return -1;
    }
  }

  bool ReadableNow() override {
    return SSL_pending(ssl_) > 0 || WaitReady(fd_, POLLIN, Clock::now() + std::chrono::milliseconds(1));
  }

  void EndSending() override {
    ERR_clear_error();
    SSL_shutdown(ssl_);
    handshaken_ = false;
    Transport::EndSending();
  }

 private:
  // After an operation that returned `result`: waits for what TLS wants; false on an error or at
  // the deadline.
  bool WaitFor(int result, Deadline deadline) {
    switch (SSL_get_error(ssl_, result)) {
      case SSL_ERROR_WANT_READ:
        return WaitReady(fd_, POLLIN, deadline);
      case SSL_ERROR_WANT_WRITE:
        return WaitReady(fd_, POLLOUT, deadline);
      default:
        return false;
    }
  }

  SSL* ssl_;
  bool handshaken_ = false;
};

// Bytes read from a connection and not yet handed on: the head of the current request and any
// bytes of the next one that came with it.
class InputBuffer {
 public:
  bool empty() const { return start_ == bytes_.size(); }
  size_t size() const { return bytes_.size() - start_; }
  const char* data() const { return bytes_.data() + start_; }
  void Append(const char* data, size_t size) {
    if (start_ > 0 && start_ == bytes_.size()) {
      bytes_.clear();
      start_ = 0;
    }
    bytes_.append(data, size);
  }
  size_t Take(char* out, size_t size) {
    const size_t count = std::min(size, this->size());
    std::copy(data(), data() + count, out);
    start_ += count;
    return count;
  }

 private:
  std::string bytes_;
  size_t start_ = 0;
};

enum class HeadResult { kComplete, kClosed, kTimedOut, kTooLarge };

// Finds the blank line that ends a request head as its bytes arrive, each byte looked at once.
// Lines end with LF or CRLF, as httplib reads them.
class HeadScanner {
 public:
  // The length of the head at the start of `text` with its blank line, or 0 while it has not
  // come; `text` is what came so far, the same bytes as before and maybe more.
  size_t Scan(const char* text, size_t size) {
    for (; next_ < size; ++next_) {
      if (text[next_] != '\n') continue;
      const size_t line_length = next_ - line_start_;
      if (line_length == 0 || (line_length == 1 && text[line_start_] == '\r')) return next_ + 1;
      line_start_ = next_ + 1;
    }
    return 0;
  }

 private:
  size_t line_start_ = 0;
  size_t next_ = 0;
};

// Reads until `input` starts with a whole request head, at most `limit` bytes of it, before
// `deadline`. `*length` is the head's length on kComplete.
HeadResult ReadHead(Transport& transport, size_t limit, Deadline deadline, InputBuffer* input,
                    size_t* length) {
  HeadScanner scanner;
  char chunk[4096];
  for (;;) {
    *length = scanner.Scan(input->data(), std::min(input->size(), limit));
    if (*length > 0) return HeadResult::kComplete;
    if (input->size() >= limit) return HeadResult::kTooLarge;
    const ssize_t got = transport.Read(chunk, sizeof chunk, deadline);
    if (got == 0) return HeadResult::kClosed;
    if (got < 0) return Clock::now() >= deadline ? HeadResult::kTimedOut : HeadResult::kClosed;
    input->Append(chunk, static_cast<size_t>(got));
  }
}

// What httplib reads and writes for one request: the buffered head first, then the connection,
// every wait bounded.
class GuardedStream : public httplib::Stream {
 public:
  GuardedStream(Transport& transport, InputBuffer& input, const ConnectionLimits& limits)
      : transport_(transport), input_(input), limits_(limits) {}

  bool is_readable() const override { return !input_.empty() || transport_.ReadableNow(); }
  bool is_writable() const override {
    return WaitReady(transport_.fd(), POLLOUT, SecondsFromNow(limits_.sendSeconds));
  }

  ssize_t read(char* buffer, size_t size) override {
    if (!input_.empty()) return static_cast<ssize_t>(input_.Take(buffer, size));
    return transport_.Read(buffer, size, SecondsFromNow(limits_.headerSeconds));
  }

  ssize_t write(const char* data, size_t size) override {
    const Deadline deadline = SecondsFromNow(limits_.sendSeconds);
    const ssize_t sent = transport_.Write(data, size, deadline);
    // A client that went away is no news; one that stayed without reading is.
    if (sent < 0 && !stalled_ && Clock::now() >= deadline) {
      stalled_ = true;
      LogConnection(transport_.fd(), "dropped: the client stopped taking the answer (--send-timeout)");
    }
    return sent;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    SocketAddress(transport_.fd(), true, &ip, &port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    SocketAddress(transport_.fd(), false, &ip, &port);
  }
  socket_t socket() const override { return transport_.fd(); }

 private:
  Transport& transport_;
  InputBuffer& input_;
  const ConnectionLimits& limits_;
  bool stalled_ = false;
};

// A bare answer of this layer (no handler ran), sent as far as the socket takes it at once.
void SendBareAnswer(Transport& transport, const char* statusLine) {
  const std::string answer =
      std::string("HTTP/1.1 ") + statusLine + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  transport.Write(answer.data(), answer.size(), Clock::now());
}

// Ends a connection whose client may still be sending: our side is closed first, then what
// arrives is thrown away for a bounded time so the client can read the answer before the close.
void CloseAfterAnswer(Transport& transport) {
  transport.EndSending();
  const Deadline end = Clock::now() + kLingerTime;
  char discard[4096];
  size_t discarded = 0;
  while (discarded < kLingerBytes) {
    const ssize_t got = transport.Read(discard, sizeof discard, end);
    if (got <= 0) return;
    discarded += static_cast<size_t>(got);
  }
}

using RequestProcessor = std::function<bool(httplib::Stream& stream, bool closeAfter, bool& closed)>;

// Serves the requests of one connection until the client closes it, a limit ends it, or a
// request is refused.
void ServeConnection(Transport& transport, const ConnectionLimits& limits, const RequestProcessor& process) {
  InputBuffer input;
  for (size_t served = 0; served < limits.requestsPerConnection; ++served) {
    // The head deadline runs from the connection, or from the first byte of a later request.
    if (served > 0 && input.empty() && !transport.ReadableNow() &&
        !WaitReady(transport.fd(), POLLIN, SecondsFromNow(limits.idleSeconds))) {
      return;
    }
    size_t head_length = 0;
    switch (ReadHead(transport, limits.maxHeaderBytes, SecondsFromNow(limits.headerSeconds), &input,
                     &head_length)) {
      case HeadResult::kComplete:
        break;
      case HeadResult::kClosed:
        return;
      case HeadResult::kTimedOut:
        LogConnection(transport.fd(), "dropped: the request head did not arrive in time (--header-timeout)");
        SendBareAnswer(transport, "408 Request Timeout");
        return;
      case HeadResult::kTooLarge:
        LogConnection(transport.fd(), "refused: the request head is too large (--max-header-bytes)");
        SendBareAnswer(transport, "431 Request Header Fields Too Large");
        CloseAfterAnswer(transport);
        return;
    }
    const HeadSummary head = SummarizeHead(std::string(input.data(), head_length));
    const bool served_request = IsServedRequest(head.method, head.announcesBody, limits.acceptsWrites);
    const bool last = !served_request || served + 1 == limits.requestsPerConnection;
    GuardedStream stream(transport, input, limits);
    bool closed = false;
    const bool ok = process(stream, last, closed);
    if (!served_request) {
      CloseAfterAnswer(transport);
      return;
    }
    if (!ok || closed || last) return;
  }
}

// A connection that comes when `maxConnections` are served already is answered and closed on
// the accepting thread, without waiting for its request.
thread_local bool t_over_capacity = false;

bool RefuseIfOverCapacity(int fd, bool tls) {
  if (!t_over_capacity) return false;
  LogConnection(fd, "refused: too many connections (--max-connections)");
  if (!tls) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    PlainTransport transport(fd);
    SendBareAnswer(transport, "503 Service Unavailable");
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  return true;
}

// Runs each connection on a thread of its own, up to `limit` at once; threads stay for later
// connections. One more connection runs at once on the accepting thread, marked over capacity.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(size_t limit) : limit_(limit) {}
  ~ConnectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> connection) override {
    std::unique_lock<std::mutex> hold(lock_);
    if (busy_ >= limit_) {
      hold.unlock();
      t_over_capacity = true;
      connection();
      t_over_capacity = false;
      return;
    }
    ++busy_;
    waiting_.push_back(std::move(connection));
    if (waiting_.size() > idle_) {
      threads_.emplace_back([this] { Work(); });
    } else {
      wake_.notify_one();
    }
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      ++idle_;
      wake_.wait(hold, [this] { return stopping_ || !waiting_.empty(); });
      --idle_;
      if (waiting_.empty()) return;
      std::function<void()> connection = std::move(waiting_.front());
      waiting_.pop_front();
      hold.unlock();
      connection();
      hold.lock();
      --busy_;
    }
  }

  const size_t limit_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> waiting_;
  std::vector<std::thread> threads_;
  size_t busy_ = 0;  // connections waiting or served
  size_t idle_ = 0;  // threads waiting for a connection
  bool stopping_ = false;
};

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

void CloseSocket(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

template <typename Server>
void ApplyLimits(Server& server, const ConnectionLimits& limits) {
  server.new_task_queue = [limits] { return new ConnectionThreads(limits.maxConnections); };
  server.set_keep_alive_max_count(limits.requestsPerConnection);
  server.set_keep_alive_timeout(limits.idleSeconds);
}

}  // namespace

HeadSummary SummarizeHead(const std::string& head) {
  HeadSummary summary;
  size_t line_end = head.find('\n');
  const std::string request_line = head.substr(0, line_end);
  summary.method = request_line.substr(0, request_line.find(' '));
  while (line_end != std::string::npos) {
    const size_t start = line_end + 1;
    line_end = head.find('\n', start);
    std::string line =
        head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t\r") + 1);
    if (name == "transfer-encoding") summary.announcesBody = true;
    if (name == "content-length" && value.find_first_not_of('0') != std::string::npos)
      summary.announcesBody = true;
  }
  return summary;
}

bool IsServedRequest(const std::string& method, bool announcesBody, bool acceptsWrites) {
  if (acceptsWrites && (method == "PUT" || method == "POST" || method == "DELETE")) return true;
  return (method == "GET" || method == "HEAD") && !announcesBody;
}

GuardedServer::GuardedServer(const ConnectionLimits& limits) : limits_(limits) {
  ApplyLimits(*this, limits_);
}

void GuardedServer::WidenBacklog() { ::listen(svr_sock_, SOMAXCONN); }

bool GuardedServer::process_and_close_socket(socket_t sock) {
  if (RefuseIfOverCapacity(sock, false)) return false;
  SetNonBlocking(sock);
  {
    PlainTransport transport(sock);
    ServeConnection(transport, limits_, [this](httplib::Stream& stream, bool closeAfter, bool& closed) {
      return process_request(stream, closeAfter, closed, nullptr);
    });
  }
  CloseSocket(sock);
  return true;
}

GuardedTlsServer::GuardedTlsServer(const char* certPath, const char* keyPath, const ConnectionLimits& limits)
    : httplib::SSLServer(certPath, keyPath), limits_(limits) {
  ApplyLimits(*this, limits_);
}

void GuardedTlsServer::WidenBacklog() { ::listen(svr_sock_, SOMAXCONN); }

bool GuardedTlsServer::process_and_close_socket(socket_t sock) {
  if (RefuseIfOverCapacity(sock, true)) return false;
  SetNonBlocking(sock);
  {
    TlsTransport transport(ssl_context(), sock);
    if (transport.Accept(SecondsFromNow(limits_.headerSeconds))) {
      ServeConnection(transport, limits_, [this](httplib::Stream& stream, bool closeAfter, bool& closed) {
        return process_request(stream, closeAfter, closed, nullptr);
      });
    } else {
      LogConnection(sock, "dropped: no TLS handshake in time (--header-timeout) or a failed one");
    }
  }
  CloseSocket(sock);
  return true;
}

}  // namespace qx::store
