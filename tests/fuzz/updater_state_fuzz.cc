// update.state on arbitrary bytes: as a whole file, and as a body sealed with a good header and
// checksum (so the fuzzer reaches past the checksum). A body that decodes encodes back to the
// same bytes, and a refusal leaves the empty state.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/coding.h"
#include "platform/crypto.h"
#include "state/updater_state.h"

using qx::fuzz::Require;

namespace {

std::vector<uint8_t> Sealed(const uint8_t* body, size_t size) {
  std::vector<uint8_t> file = {'Q', 'X', 'U', 'S'};
  qx::PutFixed16(&file, qx::kUpdaterStateFormat);
  qx::PutFixed16(&file, 0);
  qx::PutFixed32(&file, static_cast<uint32_t>(size));
  file.insert(file.end(), body, body + size);
  const qx::platform::Sha256Digest digest = qx::platform::Sha256(file.data(), file.size());
  file.insert(file.end(), digest.begin(), digest.end());
  return file;
}

void Decode(const std::vector<uint8_t>& file) {
  qx::UpdaterState state;
  const qx::platform::Status decoded = qx::DecodeUpdaterState(file.data(), file.size(), &state);
  if (!decoded.ok()) {
    Require(decoded.IsCorruption());
    Require(!state.hasFloor && state.refused.empty() && state.rejected.empty());
    return;
  }
  Require(state.refused.size() <= qx::kMaxRefusedVersions);
  Require(state.rejected.size() <= qx::kMaxRejectedObjects);
  Require(qx::EncodeUpdaterState(state) == file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > qx::kUpdaterStateLimit) return 0;
  Decode(std::vector<uint8_t>(data, data + size));
  Decode(Sealed(data, size));
  return 0;
}
