// The LZ77 block codec of package blocks: bit stream of literals and back-references inside one
// block of at most 65,536 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx {

constexpr int32_t kMaxBlockSize = 65536;

class LZ77 {
 public:
  virtual ~LZ77() = default;
  // Codes `length` bytes of `source` into `destination` (room for length + 6 bytes). Returns
  // -1 when length > 65,536 (nothing written), 0 when coding would not shorten the block,
  // otherwise the size of the coded stream (< length).
  virtual int32_t Compress(const uint8_t* source, int32_t length, uint8_t* destination) = 0;
  // Decodes exactly `length` bytes into `destination` from the coded stream of `stored_size`
  // bytes at `source`. False for length > 65,536 and for a stream that is malformed or ends
  // early; it never reads or writes outside the two buffers.
  virtual bool Decompress(uint8_t* destination, int32_t length, const uint8_t* source,
                          size_t stored_size) = 0;
};

// The codec's one implementation; its index pool is allocated once, when it is built.
class CCompressLZ77;

}  // namespace qx
