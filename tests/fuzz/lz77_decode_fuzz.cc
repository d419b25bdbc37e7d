// Block decoder on arbitrary bytes: the first three bytes give the block length (up to twice
// the largest block), the rest is the coded stream. The output buffer is exactly the block,
// so any write past it, or any read past the stream, is caught by AddressSanitizer; the result and
// every byte must be those of the bit-by-bit reference decoder, in every build of the decoder.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/lz77_decode.h"
#include "fuzz/fuzz_support.h"
#include "unit/codec/reference_lz77.h"

using qx::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qx::fuzz::InputReader input(data, size);
  const int32_t length = static_cast<int32_t>(input.U16() | (input.Byte() & 1u) << 16);
  // The stream in a buffer of its own size, so that a read past it is caught.
  std::vector<uint8_t> stream(input.rest(), input.rest() + input.restSize());
  const bool fits = length <= qx::kMaxBlockSize;
  std::unique_ptr<uint8_t[]> block(new uint8_t[fits ? length : 0]);
  const bool decoded = qx::Lz77Decompress(block.get(), length, stream.data(), stream.size());
  if (!fits) {
    Require(!decoded);
    return 0;
  }
  std::vector<uint8_t> reference;
  Require(decoded == qx::testing::ReferenceDecode(stream, static_cast<size_t>(length), &reference));
  if (decoded && length > 0) {
    Require(std::memcmp(block.get(), reference.data(), static_cast<size_t>(length)) == 0);
    // Decoding is a function of the stream: a second run gives the same block.
    std::unique_ptr<uint8_t[]> again(new uint8_t[length]);
    Require(qx::Lz77Decompress(again.get(), length, stream.data(), stream.size()));
    Require(std::memcmp(block.get(), again.get(), length) == 0);
  }
  // The build for any processor of the architecture and the one with a 32-bit register give the
  // same result and the same bytes.
  for (const auto decoder : {qx::Lz77DecompressPortable, qx::Lz77DecompressWith32BitRegister}) {
    std::unique_ptr<uint8_t[]> other(new uint8_t[length]);
    Require(decoder(other.get(), length, stream.data(), stream.size()) == decoded);
    if (decoded && length > 0) Require(std::memcmp(block.get(), other.get(), length) == 0);
  }
  return 0;
}
