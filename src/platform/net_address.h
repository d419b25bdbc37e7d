// Socket addresses for both systems' implementations of net.h (internal to the platform).
#pragma once

#include <cstdint>
#include <string>

struct sockaddr_in;

namespace qx::platform {

// The IPv4 socket address of `dotted_ipv4` and `port`; false when the text is no IPv4 address.
bool MakeIPv4Address(const std::string& dotted_ipv4, uint16_t port, sockaddr_in* address);

}  // namespace qx::platform
