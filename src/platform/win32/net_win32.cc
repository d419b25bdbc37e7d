// Blocking IPv4 sockets over Winsock 2.2.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>

#include "platform/net.h"
#include "platform/net_address.h"

namespace qx::platform {
namespace {

// Handles are SOCKET values plus one: INVALID_SOCKET becomes 0, "no socket".
SOCKET Native(SocketHandle socket) { return static_cast<SOCKET>(socket - 1); }
SocketHandle Handle(SOCKET socket) { return static_cast<SocketHandle>(socket + 1); }

ConnectOutcome OutcomeOfError(int error) {
  switch (error) {
    case 0:
      return ConnectOutcome::kConnected;
    case WSAECONNREFUSED:
      return ConnectOutcome::kRefused;
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAENETDOWN:
    case WSAEHOSTDOWN:
      return ConnectOutcome::kNoRoute;
    case WSAETIMEDOUT:
      return ConnectOutcome::kTimedOut;
    default:
      return ConnectOutcome::kFailed;
  }
}

bool SetBlocking(SOCKET socket, bool blocking) {
  u_long non_blocking = blocking ? 0 : 1;
  return ioctlsocket(socket, FIONBIO, &non_blocking) == 0;
}

// Waits for a connection under way to end, within `timeout_millis`: writable when it is made,
// in the exception set when it failed.
ConnectOutcome AwaitConnection(SOCKET socket, uint32_t timeout_millis) {
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(socket, &writable);
  FD_SET(socket, &failed);
  timeval timeout;
  timeout.tv_sec = static_cast<long>(timeout_millis / 1000);
  timeout.tv_usec = static_cast<long>(timeout_millis % 1000) * 1000;
  const int ready = ::select(0, nullptr, &writable, &failed, &timeout);
  if (ready == 0) return ConnectOutcome::kTimedOut;
  if (ready < 0) return ConnectOutcome::kFailed;
  int error = 0;
  int length = sizeof error;
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
    return ConnectOutcome::kFailed;
  }
  if (FD_ISSET(socket, &failed) && error == 0) return ConnectOutcome::kFailed;
  return OutcomeOfError(error);
}

int Clamp(size_t length) { return length > INT_MAX ? INT_MAX : static_cast<int>(length); }

}  // namespace

bool InitializeSockets() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

SocketHandle CreateTcpSocket() {
  SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) return kNoSocket;
  // Started programs must not inherit the connection.
  SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
  return Handle(socket);
}

bool ConnectIPv4(SocketHandle socket, const std::string& dotted_ipv4, uint16_t port) {
  if (socket == kNoSocket) return false;
  sockaddr_in address;
  if (!MakeIPv4Address(dotted_ipv4, port, &address)) return false;
  return ::connect(Native(socket), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

ConnectOutcome ConnectIPv4Within(SocketHandle socket, const std::string& dotted_ipv4, uint16_t port,
                                 uint32_t timeout_millis) {
  if (socket == kNoSocket) return ConnectOutcome::kFailed;
  sockaddr_in address;
  if (!MakeIPv4Address(dotted_ipv4, port, &address)) return ConnectOutcome::kFailed;
  const SOCKET native = Native(socket);
  if (!SetBlocking(native, false)) return ConnectOutcome::kFailed;
  ConnectOutcome outcome = ConnectOutcome::kConnected;
  if (::connect(native, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int error = WSAGetLastError();
    outcome = error == WSAEWOULDBLOCK ? AwaitConnection(native, timeout_millis) : OutcomeOfError(error);
  }
  if (!SetBlocking(native, true)) return ConnectOutcome::kFailed;
  return outcome;
}

long SendSome(SocketHandle socket, const void* bytes, size_t length) {
  return ::send(Native(socket), static_cast<const char*>(bytes), Clamp(length), 0);
}

long ReceiveSome(SocketHandle socket, void* buffer, size_t length) {
  return ::recv(Native(socket), static_cast<char*>(buffer), Clamp(length), 0);
}

void ShutdownSocket(SocketHandle socket) {
  if (socket == kNoSocket) return;
  ::shutdown(Native(socket), SD_BOTH);
  // A receive already waiting on another thread is cancelled rather than left to the peer.
  CancelIoEx(reinterpret_cast<HANDLE>(Native(socket)), nullptr);
}

void CloseSocket(SocketHandle socket) {
  if (socket == kNoSocket) return;
  ::shutdown(Native(socket), SD_BOTH);
  ::closesocket(Native(socket));
}

}  // namespace qx::platform
