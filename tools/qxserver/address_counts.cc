/*
 * Turns a peer address into a 64-bit key and keeps, under one mutex, a count per key and their
 * total. Admit raises both and Release lowers both.
 */
#include "address_counts.h"

#include <netinet/in.h>

namespace qx::server {

uint64_t SourceKey(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
    return ntohl(v4->sin_addr.s_addr);
  }
  if (peer.ss_family != AF_INET6) return 0;
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
  const uint8_t* bytes = v6->sin6_addr.s6_addr;
  const int from = IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) ? 12 : 0;
  const int count = from ? 4 : 8;
  uint64_t key = 0;
  for (int i = 0; i < count; ++i) key = key << 8 | bytes[from + i];
  return key;
}

AddressCounts::Admission AddressCounts::Admit(uint64_t source) {
  std::lock_guard<std::mutex> hold(lock_);
  if (open_ >= total_) return Admission::kServerFull;
  uint32_t& count = counts_[source];
  if (count >= per_source_) return Admission::kSourceFull;
  ++count;
  ++open_;
  return Admission::kAdmitted;
}

void AddressCounts::Release(uint64_t source) {
  std::lock_guard<std::mutex> hold(lock_);
  auto found = counts_.find(source);
  if (found == counts_.end()) return;
  --open_;
  // Erasing at zero keeps departed sources from piling up in the map.
  if (--found->second == 0) counts_.erase(found);
}

uint64_t AddressCounts::open() const {
  std::lock_guard<std::mutex> hold(lock_);
  return open_;
}

}  // namespace qx::server
