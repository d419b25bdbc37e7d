// Shared pieces of the delta tests: applying a delta in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "delta/patch.h"
#include "platform/crypto.h"
#include "platform/status.h"

namespace qx::testing {

// Applies `delta` to `old` in memory; `*out` receives what the patcher wrote.
inline platform::Status ApplyInMemory(const std::vector<uint8_t>& delta, const std::vector<uint8_t>& old,
                                      std::vector<uint8_t>* out,
                                      const platform::Sha256Digest* oldDigest = nullptr) {
  MemoryBytes deltaBytes(delta.data(), delta.size()), oldBytes(old.data(), old.size());
  out->clear();
  return ApplyDelta(deltaBytes, oldBytes, oldDigest, [out](const uint8_t* data, size_t size) {
    out->insert(out->end(), data, data + size);
    return true;
  });
}

}  // namespace qx::testing
