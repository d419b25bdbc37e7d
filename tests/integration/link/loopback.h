// Loopback helpers for the link's integration tests: a listening socket on 127.0.0.1 with a
// port chosen by the system, blocking reads and writes with time limits, and waiting on a
// condition with a generous limit.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace qx::testing {

using Clock = std::chrono::steady_clock;

// Polls `condition` every 5 ms until it holds or `limit` has passed.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A TCP socket bound to 127.0.0.1 on a free port; listening once Listen() is called (until
// then connections to the port are refused).
class LoopbackListener {
 public:
  LoopbackListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  uint16_t port() const { return port_; }
  void Listen() { ::listen(fd_.get(), 16); }
  // The next connection, or an empty Fd after `limit`.
  Fd Accept(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return Fd();
    return Fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  Fd fd_;
  uint16_t port_ = 0;
};

// Reads exactly `length` bytes; false on end, error or after `limit`.
inline bool ReadExactly(int fd, void* buffer, size_t length,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto* out = static_cast<uint8_t*>(buffer);
  const auto end = Clock::now() + limit;
  size_t done = 0;
  while (done < length) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) != 1) return false;
    ssize_t got = ::recv(fd, out + done, length - done, 0);
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

inline std::vector<uint8_t> ReadBytes(int fd, size_t length) {
  std::vector<uint8_t> bytes(length);
  if (!ReadExactly(fd, bytes.data(), length)) bytes.clear();
  return bytes;
}

// True when the peer has closed: a read returns end of file (data before it is skipped).
inline bool SeesEndOfFile(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = Clock::now() + limit;
  uint8_t sink[256];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) != 1) return false;
    ssize_t got = ::recv(fd, sink, sizeof sink, 0);
    if (got <= 0) return true;
  }
}

inline bool WriteAll(int fd, const void* bytes, size_t length) {
  const auto* in = static_cast<const uint8_t*>(bytes);
  while (length > 0) {
    ssize_t sent = ::send(fd, in, length, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    in += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

inline bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  return WriteAll(fd, bytes.data(), bytes.size());
}

// A TCP connection to 127.0.0.1:`port`, or an empty Fd.
inline Fd ConnectLoopback(uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return Fd();
  return fd;
}

}  // namespace qx::testing
