// The LZ77 block codec of package blocks: bit stream of literals and back-references inside one
// block of at most 65,536 bytes.
//
// Two free functions over buffers the caller owns. The encoder's index tables live in an
// Lz77EncoderWorkspace, allocated once and reused for every block; the decoder keeps no state at
// all, so any number of threads may decode at once with nothing of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qx {

constexpr int32_t kMaxBlockSize = 65536;

// Bytes the encoder may write past `length`: its destination needs room for length + this.
constexpr int32_t kLz77DestinationSlack = 6;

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

// Decodes exactly `length` bytes into `destination` from the coded stream of `stored_size`
// bytes at `source`. False for length > 65,536 or negative and for a stream that is malformed
// or ends early; it never reads or writes outside the two buffers (on failure the destination
// holds an unspecified part of the block). Stateless and safe to call from any thread.
bool Lz77Decompress(uint8_t* destination, int32_t length, const uint8_t* source, size_t stored_size);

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

// The codec as an object, over the two functions above; CCompressLZ77 (compress_lz77.h) is its
// one implementation and owns an encoder workspace.
class LZ77 {
 public:
  virtual ~LZ77() = default;
  // As Lz77Compress, with the object's workspace.
  virtual int32_t Compress(const uint8_t* source, int32_t length, uint8_t* destination) = 0;
  // As Lz77Decompress.
  virtual bool Decompress(uint8_t* destination, int32_t length, const uint8_t* source,
                          size_t stored_size) = 0;
};

class CCompressLZ77;

}  // namespace qx
