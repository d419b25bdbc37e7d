// How many connections each source holds, so that one source cannot take every descriptor: the
// acceptor admits a connection only while its source holds fewer than the cap and the server has
// descriptors to spare; the worker that drops it gives its place back. A source is an IPv4 address,
// or an IPv6 /64 (one subscriber's network: a host has as many addresses in it as it likes).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace qx::server {

// The source of a peer address: the IPv4 address (IPv4-mapped IPv6 unmapped) in the low 32 bits,
// or the first 64 bits of an IPv6 address (whose first 32 bits are never all zero for a routed
// address, so the two kinds do not meet).
uint64_t SourceKey(const sockaddr_storage& peer);

class AddressCounts {
 public:
  enum class Admission { kAdmitted, kSourceFull, kServerFull };

  AddressCounts(uint32_t per_source, uint64_t total) : per_source_(per_source), total_(total) {}

  // Takes a place for a connection of `source`, or says why there is none.
  Admission Admit(uint64_t source);
  // Gives back the place of a connection of `source` that Admit admitted.
  void Release(uint64_t source);

  uint64_t open() const;
  uint64_t capacity() const { return total_; }

 private:
  const uint32_t per_source_;
  const uint64_t total_;
  mutable std::mutex lock_;
  std::unordered_map<uint64_t, uint32_t> counts_;
  uint64_t open_ = 0;
};

}  // namespace qx::server
