// Addresses and name resolution for both systems: Winsock offers the same getaddrinfo,
// inet_pton and inet_ntop, and the build picks the system's socket_api.h.
#include "platform/net_address.h"

#include <cstring>

#include "platform/net.h"
#include "socket_api.h"

namespace qx::platform {

bool MakeIPv4Address(const std::string& dotted_ipv4, uint16_t port, sockaddr_in* address) {
  std::memset(address, 0, sizeof *address);
  address->sin_family = AF_INET;
  address->sin_port = htons(port);
  return inet_pton(AF_INET, dotted_ipv4.c_str(), &address->sin_addr) == 1;
}

const char* ConnectOutcomeName(ConnectOutcome outcome) {
  switch (outcome) {
    case ConnectOutcome::kConnected:
      return "connected";
    case ConnectOutcome::kRefused:
      return "refused";
    case ConnectOutcome::kNoRoute:
      return "no route";
    case ConnectOutcome::kTimedOut:
      return "connect time-out";
    case ConnectOutcome::kFailed:
      break;
  }
  return "failed";
}

bool ResolveIPv4(const std::string& host, std::string* dotted_ipv4) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* answer = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &answer) != 0 || !answer) return false;
  bool found = false;
  for (addrinfo* entry = answer; entry; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || !entry->ai_addr) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) {
      *dotted_ipv4 = text;
      found = true;
    }
    break;
  }
  freeaddrinfo(answer);
  return found;
}

}  // namespace qx::platform
