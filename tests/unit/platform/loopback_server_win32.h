// A small Winsock HTTP server on 127.0.0.1 for the Windows network tests: it answers one
// connection with a scripted answer, piece by piece, and can then hold the connection open.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/net.h"

namespace qx::platform {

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
    EXPECT_TRUE(InitializeSockets());
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 4);
    int size = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Answers with `answer` in one piece and closes the connection.
  explicit LoopbackServer(std::string answer)
      : LoopbackServer(std::vector<AnswerPiece>{{std::move(answer)}}) {}

  // Stops a connection still held open, so that a failed test cannot hang here.
  ~LoopbackServer() {
    closesocket(listener_);
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
      if (peer_ != INVALID_SOCKET) shutdown(peer_, SD_BOTH);
    }
    thread_.join();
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
  static constexpr DWORD kReceiveMillis = 5000;
  static constexpr size_t kRequestLimit = 64 * 1024;

  void Serve() {
    SOCKET peer = accept(listener_, nullptr, nullptr);
    if (peer == INVALID_SOCKET) return;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (stopping_) {
        closesocket(peer);
        return;
      }
      peer_ = peer;
    }
    SetReceiveTimeout(peer, kReceiveMillis);
    char buffer[4096];
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kRequestLimit) {
      const int got = recv(peer, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      head.append(buffer, static_cast<size_t>(got));
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      request_ = head;
    }
    for (const AnswerPiece& piece : pieces_) {
      if (!piece.bytes.empty() &&
          send(peer, piece.bytes.data(), static_cast<int>(piece.bytes.size()), 0) <= 0) {
        break;
      }
      if (piece.pauseMillis > 0) SleepMillis(piece.pauseMillis);
    }
    if (hold_millis_ > 0) {
      // A stalled answer: nothing more until the client gives up or the hold ends.
      SetReceiveTimeout(peer, hold_millis_);
      const int64_t end = MonotonicNanos() + int64_t{hold_millis_} * 1000000;
      while (MonotonicNanos() < end && recv(peer, buffer, sizeof buffer, 0) > 0) {
      }
    }
    shutdown(peer, SD_SEND);
    // Waits for the client to close, but not for a pooled connection to time out.
    SetReceiveTimeout(peer, 2000);
    for (int reads = 0; reads < 1000 && recv(peer, buffer, sizeof buffer, 0) > 0; ++reads) {
    }
    std::lock_guard<std::mutex> hold(lock_);
    closesocket(peer);
    peer_ = INVALID_SOCKET;
  }

  static void SetReceiveTimeout(SOCKET peer, DWORD millis) {
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&millis), sizeof millis);
  }

  const std::vector<AnswerPiece> pieces_;
  const uint32_t hold_millis_;
  SOCKET listener_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  mutable std::mutex lock_;
  SOCKET peer_ = INVALID_SOCKET;
  bool stopping_ = false;
  std::string request_;
  std::thread thread_;
};

}  // namespace qx::platform
