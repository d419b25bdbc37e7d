// Block codec round trip: whatever Lz77Compress or Lz77CompressOptimal codes, Lz77Decompress gives
// back exactly. The first byte chooses the block: the input as it is, or (odd first byte) the
// input repeated up to a length of at most 4,096 bytes taken from the next two bytes, so that
// long matches and runs are reached with short inputs. Whole 64 KiB blocks cost a hundred times
// more per run here without reaching any other branch of the codec; the unit tests compare those
// with the reference model bit for bit, and the decoder target feeds the decoder blocks of every
// size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/lz77_decode.h"
#include "codec/lz77_encode.h"
#include "codec/lz77_optimal.h"
#include "fuzz/fuzz_support.h"

using qx::fuzz::Require;

namespace {

std::vector<uint8_t> BlockFromInput(const uint8_t* data, size_t size) {
  qx::fuzz::InputReader input(data, size);
  const uint8_t mode = input.Byte();
  if ((mode & 1) == 0) return std::vector<uint8_t>(input.rest(), input.rest() + input.restSize());
  const size_t length = (input.U16() & 0xFFFu) + 1;  // 1 .. 4,096
  std::vector<uint8_t> block(length);
  const uint8_t* pattern = input.rest();
  const size_t patternSize = input.restSize();
  if (patternSize == 0) return block;
  // The pattern repeated, with every 251st byte changed, so matches break at varied places.
  for (size_t k = 0; k < length; ++k) {
    block[k] = pattern[k % patternSize];
    if ((mode & 2) && k % 251 == 250) block[k] = static_cast<uint8_t>(block[k] + k / 251);
  }
  return block;
}

// Checks what one encoder returned for `block`: a size in range and a stream that decodes to it.
void CheckRoundTrip(const std::vector<uint8_t>& block, const uint8_t* coded, int32_t codedSize) {
  const auto length = static_cast<int32_t>(block.size());
  Require(codedSize >= 0 && codedSize < length + (length == 0 ? 1 : 0));
  if (codedSize == 0) return;  // stored raw

  std::unique_ptr<uint8_t[]> decoded(new uint8_t[length]);
  std::vector<uint8_t> stream(coded, coded + codedSize);
  Require(qx::Lz77Decompress(decoded.get(), length, stream.data(), stream.size()));
  Require(std::memcmp(decoded.get(), block.data(), length) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One workspace per encoder for every run, as a publisher's thread keeps it from block to block.
  static qx::Lz77EncoderWorkspace workspace;
  static qx::Lz77OptimalWorkspace optimalWorkspace;
  const std::vector<uint8_t> block = BlockFromInput(data, size);
  const auto length = static_cast<int32_t>(block.size());
  if (length > qx::kMaxBlockSize) return 0;

  // Room for exactly the bytes the encoders may write.
  std::unique_ptr<uint8_t[]> coded(new uint8_t[length + qx::kLz77DestinationSlack]);
  CheckRoundTrip(block, coded.get(), qx::Lz77Compress(block.data(), length, coded.get(), workspace));
  CheckRoundTrip(block, coded.get(),
                 qx::Lz77CompressOptimal(block.data(), length, coded.get(), optimalWorkspace));
  return 0;
}
