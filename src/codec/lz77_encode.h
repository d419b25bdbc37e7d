// The block codec's greedy encoder: the longest match at each position, found through pair lists
// and hash chains kept in the caller's workspace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec/lz77.h"

namespace qx {

// The encoder's tables (about 1.4 MB), allocated by the constructor and never again: neither
// Lz77Compress nor anything else allocates. A workspace is used by one call at a time; keep one
// per thread to code blocks in parallel.
struct Lz77EncoderWorkspace {
  Lz77EncoderWorkspace();
  ~Lz77EncoderWorkspace();
  Lz77EncoderWorkspace(const Lz77EncoderWorkspace&) = delete;
  Lz77EncoderWorkspace& operator=(const Lz77EncoderWorkspace&) = delete;

  struct Tables;  // defined by the encoder
  const std::unique_ptr<Tables> tables;
};

// Codes `length` bytes of `source` into `destination` (room for length + kLz77DestinationSlack
// bytes). Returns -1 when length > 65,536 or negative (nothing written), 0 when coding would not
// shorten the block, otherwise the size of the coded stream (< length). The bits of the last
// coded byte after the stream, and the bytes after it, keep whatever value they had; clear the
// destination first for reproducible output. The result depends on the input alone, not on
// the blocks the workspace coded before.
int32_t Lz77Compress(const uint8_t* source, int32_t length, uint8_t* destination,
                     Lz77EncoderWorkspace& workspace);

}  // namespace qx
