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
