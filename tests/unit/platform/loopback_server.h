// A small HTTP server on 127.0.0.1 for the network contract tests, on BSD sockets or Winsock: it
// answers one connection with a scripted answer, piece by piece, and can then hold the
// connection open.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/net.h"

namespace qx::testing {

// The few socket calls whose spelling differs between the two systems.
namespace loopback {
#ifdef _WIN32
using Socket = SOCKET;
using AddressLength = int;
constexpr Socket kNone = INVALID_SOCKET;
constexpr int kSendFlags = 0;
constexpr int kShutSend = SD_SEND;
constexpr int kShutBoth = SD_BOTH;
inline void Close(Socket socket) { closesocket(socket); }
inline void SetReceiveTimeout(Socket socket, uint32_t millis) {
  const DWORD value = millis;
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value), sizeof value);
}
#else
using Socket = int;
using AddressLength = socklen_t;
constexpr Socket kNone = -1;
constexpr int kSendFlags = MSG_NOSIGNAL;  // a client that closed early must not end the test
constexpr int kShutSend = SHUT_WR;
constexpr int kShutBoth = SHUT_RDWR;
inline void Close(Socket socket) { ::close(socket); }
inline void SetReceiveTimeout(Socket socket, uint32_t millis) {
  timeval value{};
  value.tv_sec = millis / 1000;
  value.tv_usec = static_cast<suseconds_t>(millis % 1000) * 1000;
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}
#endif
}  // namespace loopback

// One piece of an answer: bytes to send, then a pause before the next piece.
struct AnswerPiece {
  std::string bytes;
  uint32_t pauseMillis = 0;
};

class LoopbackServer {
 public:
  // Listens on 127.0.0.1 at a port of the system's choosing. It answers one connection: it reads
  // the request head, sends `pieces` in order, and then, for `holdMillis` at most, waits for the
  // client to close (a stalled answer) before it closes the connection itself.
  explicit LoopbackServer(std::vector<AnswerPiece> pieces, uint32_t holdMillis = 0)
      : pieces_(std::move(pieces)), hold_millis_(holdMillis) {
    EXPECT_TRUE(platform::InitializeSockets());
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
    loopback::AddressLength size = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Answers with `answer` in one piece and closes the connection.
  explicit LoopbackServer(std::string answer)
      : LoopbackServer(std::vector<AnswerPiece>{{std::move(answer)}}) {}

  // Stops a connection still held open, so that a failed test cannot hang here. A server nobody
  // connected to is woken by a connection of its own.
  ~LoopbackServer() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
      if (peer_ != loopback::kNone) shutdown(peer_, loopback::kShutBoth);
    }
    if (!accepted_) WakeAccept();
    thread_.join();
    loopback::Close(listener_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The request head as received (valid once the answer went out).
  std::string request() const {
    std::lock_guard<std::mutex> hold(lock_);
    return request_;
  }

 private:
  // Receive waits are bounded, so the server ends even when the client goes silent.
  static constexpr uint32_t kReceiveMillis = 5000;
  static constexpr size_t kRequestLimit = 64 * 1024;

  void Serve() {
    const loopback::Socket peer = accept(listener_, nullptr, nullptr);
    accepted_ = true;
    if (peer == loopback::kNone) return;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (stopping_) {
        loopback::Close(peer);
        return;
      }
      peer_ = peer;
    }
    loopback::SetReceiveTimeout(peer, kReceiveMillis);
    char buffer[4096];
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kRequestLimit) {
      const int got = static_cast<int>(recv(peer, buffer, sizeof buffer, 0));
      if (got <= 0) break;
      head.append(buffer, static_cast<size_t>(got));
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      request_ = head;
    }
    for (const AnswerPiece& piece : pieces_) {
      if (!piece.bytes.empty() &&
          send(peer, piece.bytes.data(), static_cast<int>(piece.bytes.size()), loopback::kSendFlags) <= 0) {
        break;
      }
      if (piece.pauseMillis > 0) platform::SleepMillis(piece.pauseMillis);
    }
    if (hold_millis_ > 0) {
      // A stalled answer: nothing more until the client gives up or the hold ends.
      loopback::SetReceiveTimeout(peer, hold_millis_);
      const int64_t end = platform::MonotonicNanos() + int64_t{hold_millis_} * 1000000;
      while (platform::MonotonicNanos() < end && recv(peer, buffer, sizeof buffer, 0) > 0) {
      }
    }
    shutdown(peer, loopback::kShutSend);
    // Waits for the client to close, but not for a pooled connection to time out.
    loopback::SetReceiveTimeout(peer, 2000);
    for (int reads = 0; reads < 1000 && recv(peer, buffer, sizeof buffer, 0) > 0; ++reads) {
    }
    std::lock_guard<std::mutex> hold(lock_);
    loopback::Close(peer);
    peer_ = loopback::kNone;
  }

  void WakeAccept() const {
    platform::SocketHandle poke = platform::CreateTcpSocket();
    platform::ConnectIPv4(poke, "127.0.0.1", port_);
    platform::CloseSocket(poke);
  }

  const std::vector<AnswerPiece> pieces_;
  const uint32_t hold_millis_;
  loopback::Socket listener_ = loopback::kNone;
  uint16_t port_ = 0;
  std::atomic<bool> accepted_{false};
  mutable std::mutex lock_;
  loopback::Socket peer_ = loopback::kNone;
  bool stopping_ = false;
  std::string request_;
  std::thread thread_;
};

}  // namespace qx::testing
