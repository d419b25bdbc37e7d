// The LZ77 block codec of package blocks: bit stream of literals and back-references inside one
// block of at most 65,536 bytes.
//
// Free functions over buffers the caller owns: the greedy encoder (lz77_encode.h), the optimal
// encoder (lz77_optimal.h) and the decoder (lz77_decode.h). The encoders' index tables live in a
// workspace, allocated once and reused for every block; the decoder keeps no state at all, so
// any number of threads may decode at once with nothing of their own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx {

constexpr int32_t kMaxBlockSize = 65536;

// Bytes the encoder may write past `length`: its destination needs room for length + this.
constexpr int32_t kLz77DestinationSlack = 6;

// The codec as an object, over Lz77Compress and Lz77Decompress; CCompressLZ77 (compress_lz77.h)
// is its one implementation and owns an encoder workspace.
class LZ77 {
 public:
  virtual ~LZ77() = default;
  // As Lz77Compress, with the object's workspace.
  virtual int32_t Compress(const uint8_t* source, int32_t length, uint8_t* destination) = 0;
  // As Lz77Decompress.
  virtual bool Decompress(uint8_t* destination, int32_t length, const uint8_t* source,
                          size_t stored_size) = 0;
};

}  // namespace qx
