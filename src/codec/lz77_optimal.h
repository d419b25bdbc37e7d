// The block codec's optimal encoder: the parse of fewest bits, in the stream format of the greedy
// encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec/lz77.h"

namespace qx {

// The optimal encoder's tables (about 1.6 MB), allocated once like Lz77EncoderWorkspace's; one
// call at a time, one per thread.
struct Lz77OptimalWorkspace {
  Lz77OptimalWorkspace();
  ~Lz77OptimalWorkspace();
  Lz77OptimalWorkspace(const Lz77OptimalWorkspace&) = delete;
  Lz77OptimalWorkspace& operator=(const Lz77OptimalWorkspace&) = delete;

  struct Tables;  // defined by the optimal encoder
  const std::unique_ptr<Tables> tables;
};

// Codes the block in the same stream format as Lz77Compress, as the parse of fewest bits
// instead of a greedy one: a quarter of its speed, about 6 % smaller, decoded by the same
// Lz77Decompress. Same contract as Lz77Compress: -1 for a length over 65,536 or negative, 0 when
// coding would not shorten the block (nothing written then), otherwise the size of the stream;
// room for length + kLz77DestinationSlack bytes; bits after the stream keep their value.
int32_t Lz77CompressOptimal(const uint8_t* source, int32_t length, uint8_t* destination,
                            Lz77OptimalWorkspace& workspace);

}  // namespace qx
