// The delta streams' range decoder on arbitrary coded bytes (the first byte chooses the model, by
// its remainder by 3, and with the second the decoded size): it decodes or refuses, never reads past the
// coded bytes; and the same bytes, encoded, decode back exactly.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "delta/range_coder.h"
#include "fuzz/fuzz_support.h"

using qx::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const qx::ByteModel models[] = {qx::ByteModel::kPreviousByte, qx::ByteModel::kNumberPosition,
                                  qx::ByteModel::kTwoBytes};
  const qx::ByteModel model = models[data[0] % 3];
  const size_t decodedSize = ((static_cast<size_t>(data[0] / 3) << 8) | data[1]) * 4;
  const uint8_t* coded = data + 2;
  const size_t codedSize = size - 2;
  std::vector<uint8_t> decoded;
  const qx::platform::Status status = qx::RangeDecodeAll(coded, codedSize, model, decodedSize, &decoded);
  if (status.ok()) Require(decoded.size() == decodedSize);

  const std::vector<uint8_t> encoded = qx::RangeEncode(coded, codedSize, model);
  std::vector<uint8_t> back;
  Require(qx::RangeDecodeAll(encoded.data(), encoded.size(), model, codedSize, &back).ok());
  Require(back == std::vector<uint8_t>(coded, coded + codedSize));
  return 0;
}
