// Network service: blocking IPv4 TCP sockets for the update-server session and name lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qx::platform {

// A socket; 0 means "no socket" (the value never names a real one).
using SocketHandle = intptr_t;
constexpr SocketHandle kNoSocket = 0;

// Prepares the socket library (once per process; later calls are cheap). False on failure.
bool InitializeSockets();

// A new blocking IPv4 stream socket, or kNoSocket.
SocketHandle CreateTcpSocket();

// Connects `socket` to `dotted_ipv4`:`port`, without time-out. False on failure (also when the
// text is not an address).
bool ConnectIPv4(SocketHandle socket, const std::string& dotted_ipv4, uint16_t port);

// How a bounded connection attempt ended. Refused, no route and no such host are answers of
// the network itself: trying again at once cannot succeed, so a caller need not wait on them.
enum class ConnectOutcome {
  kConnected,
  kRefused,   // the host answered that nothing listens on the port
  kNoRoute,   // no network, or the host or its network cannot be reached
  kTimedOut,  // no answer within the time given
  kFailed,    // anything else (no socket, the text is not an address)
};

// "connected", "refused", "no route", "connect time-out", "failed": for the log.
const char* ConnectOutcomeName(ConnectOutcome outcome);

// Connects `socket` like ConnectIPv4 but waits at most `timeout_millis` for the handshake; the
// socket is blocking again afterwards.
ConnectOutcome ConnectIPv4Within(SocketHandle socket, const std::string& dotted_ipv4, uint16_t port,
                                 uint32_t timeout_millis);

// One send or recv call with no flags: bytes moved, 0 when the peer closed, negative on error.
// A send never raises a signal.
long SendSome(SocketHandle socket, const void* bytes, size_t length);
long ReceiveSome(SocketHandle socket, void* buffer, size_t length);

// Ends the connection in both directions but keeps the handle valid: calls blocked in
// ReceiveSome on other threads return, and later transfers fail at once.
void ShutdownSocket(SocketHandle socket);

// Ends the connection and releases the handle (its value may then name a new socket).
void CloseSocket(SocketHandle socket);

// The first IPv4 address of `host` as dotted-decimal text ("127.0.0.1" gives itself).
// False when the name has no IPv4 address.
bool ResolveIPv4(const std::string& host, std::string* dotted_ipv4);

}  // namespace qx::platform
