/*
 * Blocking IPv4 TCP over POSIX sockets, with descriptors wrapped as handles. A handle is created,
 * connected, and then used to send and receive; both calls may move fewer bytes than asked, so
 * callers have to loop. ShutdownSocket can wake a thread blocked in ReceiveSome. CloseSocket gives
 * the descriptor back, after which the handle must not be used.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>

#include "platform/net.h"
#include "platform/net_address.h"

namespace qx::platform {
namespace {

// Handles are descriptors plus one, so that 0 stays "no socket" even for descriptor 0.
int Descriptor(SocketHandle socket) { return static_cast<int>(socket - 1); }
// Descriptor 0 becomes handle 1, and Descriptor turns 1 back into 0.
SocketHandle Handle(int fd) { return static_cast<SocketHandle>(fd) + 1; }

}  // namespace

bool InitializeSockets() { return true; }

SocketHandle CreateTcpSocket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return fd < 0 ? kNoSocket : Handle(fd);
}

bool ConnectIPv4(SocketHandle socket, const std::string& dotted_ipv4, uint16_t port) {
  if (socket == kNoSocket) return false;
  sockaddr_in address;
  if (!MakeIPv4Address(dotted_ipv4, port, &address)) return false;
  int result;
  do {
    result = ::connect(Descriptor(socket), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

long SendSome(SocketHandle socket, const void* bytes, size_t length) {
  ssize_t sent;
  do {
    // Without MSG_NOSIGNAL, sending to a connection the peer has closed would raise SIGPIPE, which
    // ends the process by default; with it the call returns -1.
    sent = ::send(Descriptor(socket), bytes, length, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return static_cast<long>(sent);
}

long ReceiveSome(SocketHandle socket, void* buffer, size_t length) {
  ssize_t received;
  do {
    // A result of 0 means the peer closed its side, -1 an error; an interrupting signal merely
    // repeats the call.
    received = ::recv(Descriptor(socket), buffer, length, 0);
  } while (received < 0 && errno == EINTR);
  return static_cast<long>(received);
}

void ShutdownSocket(SocketHandle socket) {
  // close() alone does not wake a thread blocked in recv on Linux; shutdown() does.
  if (socket != kNoSocket) ::shutdown(Descriptor(socket), SHUT_RDWR);
}

void CloseSocket(SocketHandle socket) {
  if (socket == kNoSocket) return;
  ::shutdown(Descriptor(socket), SHUT_RDWR);
  ::close(Descriptor(socket));
}

}  // namespace qx::platform
