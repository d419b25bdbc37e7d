// The delta patcher on arbitrary delta files, applied in memory to a fixed old executable. A
// delta that applies must yield exactly the size and SHA-256 its header states; no delta may
// make the patcher write past that size or read outside its buffers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "delta/format.h"
#include "delta/patch.h"
#include "fuzz/fuzz_support.h"
#include "platform/crypto.h"

using qx::fuzz::Require;

namespace {

// The old executable every seed delta was made from.
const std::vector<uint8_t>& OldExecutable() {
  static const std::vector<uint8_t> old = [] {
    std::vector<uint8_t> bytes(4096);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    return bytes;
  }();
  return old;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t>& old = OldExecutable();
  qx::MemoryBytes delta(data, size), oldBytes(old.data(), old.size());
  qx::DeltaHeader header;
  header.newSize = 0;
  const bool headerRead = qx::ReadDeltaHeader(delta, &header).ok();
  uint64_t written = 0;
  qx::platform::Sha256Hasher hasher;
  const qx::platform::Status applied = qx::ApplyDelta(
      delta, oldBytes, nullptr,
      [&](const uint8_t* piece, size_t count) {
        Require(count > 0 && count <= (1u << 20));
        written += count;
        hasher.Update(piece, count);
        return true;
      },
      nullptr, &header);
  if (!headerRead) {
    Require(!applied.ok() && written == 0);
    return 0;
  }
  Require(written <= header.newSize);
  if (applied.ok()) {
    Require(written == header.newSize);
    Require(hasher.Finish() == header.newDigest);
  }
  return 0;
}
