// Shared pieces of the delta tests: applying a delta from any sources, or in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "delta/patch.h"
#include "platform/crypto.h"
#include "platform/status.h"

namespace qx::testing {

// Applies `delta` to `old`, whatever sources hold them; `*out` receives what the patcher wrote.
inline platform::Status ApplyFromSources(ByteSource& delta, ByteSource& old, std::vector<uint8_t>* out,
                                         const platform::Sha256Digest* oldDigest = nullptr) {
  out->clear();
  return ApplyDelta(delta, old, oldDigest, [out](const uint8_t* data, size_t size) {
    out->insert(out->end(), data, data + size);
    return true;
  });
}

// Applies `delta` to `old` in memory; `*out` receives what the patcher wrote.
inline platform::Status ApplyInMemory(const std::vector<uint8_t>& delta, const std::vector<uint8_t>& old,
                                      std::vector<uint8_t>* out,
                                      const platform::Sha256Digest* oldDigest = nullptr) {
  MemoryBytes deltaBytes(delta.data(), delta.size()), oldBytes(old.data(), old.size());
  return ApplyFromSources(deltaBytes, oldBytes, out, oldDigest);
}

}  // namespace qx::testing
