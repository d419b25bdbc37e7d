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

}  // namespace qx
