// The block codec's decoder. It reads outside input (package blocks): every bit it reads is
// checked against the stream and the block it fills.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/lz77.h"

namespace qx {

// Decodes exactly `length` bytes into `destination` from the coded stream of `stored_size`
// bytes at `source`. False for length > 65,536 or negative and for a stream that is malformed
// or ends early; it never reads or writes outside the two buffers (on failure the destination
// holds an unspecified part of the block). Stateless and safe to call from any thread.
bool Lz77Decompress(uint8_t* destination, int32_t length, const uint8_t* source, size_t stored_size);

// The same decoder as built for any processor of the architecture; Lz77Decompress uses a build
// for newer processors where it runs on one. Both must give the same result for every stream.
bool Lz77DecompressPortable(uint8_t* destination, int32_t length, const uint8_t* source, size_t stored_size);

// The portable build with a 32-bit bit register, the one 32-bit programs use; here so that
// tests and the fuzz target on 64-bit machines check it as well.
bool Lz77DecompressWith32BitRegister(uint8_t* destination, int32_t length, const uint8_t* source,
                                     size_t stored_size);

}  // namespace qx
