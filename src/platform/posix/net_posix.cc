#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>

#include "platform/net.h"
#include "platform/net_address.h"

namespace qx::platform {
namespace {

// Handles are descriptors plus one, so that 0 stays "no socket" even for descriptor 0.
int Descriptor(SocketHandle socket) { return static_cast<int>(socket - 1); }
// Descriptor 0 becomes handle 1, and Descriptor turns 1 back into 0.
SocketHandle Handle(int fd) { return static_cast<SocketHandle>(fd) + 1; }

ConnectOutcome OutcomeOfError(int error) {
  switch (error) {
    case 0:
      return ConnectOutcome::kConnected;
    case ECONNREFUSED:
      return ConnectOutcome::kRefused;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
      return ConnectOutcome::kNoRoute;
    case ETIMEDOUT:
      return ConnectOutcome::kTimedOut;
    default:
      return ConnectOutcome::kFailed;
  }
}

bool SetBlocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

// Waits for a connection under way to end, within `timeout_millis`.
ConnectOutcome AwaitConnection(int fd, uint32_t timeout_millis) {
  pollfd poll_fd{fd, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&poll_fd, 1, static_cast<int>(std::min<uint32_t>(timeout_millis, INT32_MAX)));
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return ConnectOutcome::kTimedOut;
  if (ready < 0) return ConnectOutcome::kFailed;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return ConnectOutcome::kFailed;
  return OutcomeOfError(error);
}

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

ConnectOutcome ConnectIPv4Within(SocketHandle socket, const std::string& dotted_ipv4, uint16_t port,
                                 uint32_t timeout_millis) {
  if (socket == kNoSocket) return ConnectOutcome::kFailed;
  sockaddr_in address;
  if (!MakeIPv4Address(dotted_ipv4, port, &address)) return ConnectOutcome::kFailed;
  const int fd = Descriptor(socket);
  if (!SetBlocking(fd, false)) return ConnectOutcome::kFailed;
  ConnectOutcome outcome = ConnectOutcome::kConnected;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    outcome =
        errno == EINPROGRESS || errno == EINTR ? AwaitConnection(fd, timeout_millis) : OutcomeOfError(errno);
  }
  if (!SetBlocking(fd, true)) return ConnectOutcome::kFailed;
  return outcome;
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
