// What the server keeps of one recorded Hello, for the profile file and the profile database.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "link/machine_profile.h"

namespace qx::server {

struct HelloRecord {
  std::string peer;     // "ADDRESS:PORT", "[IPv6]:PORT"
  std::string address;  // the peer's address as the rollout hashes it: no port, IPv4 unmapped
  int64_t unixSeconds = 0;
  bool offered = false;  // whether the client was offered a release (else 0.0.0)
  std::string release;   // the version offered ("2.6.0"), or "" for 0.0.0
  EncodedProfile profile{};
};

}  // namespace qx::server
