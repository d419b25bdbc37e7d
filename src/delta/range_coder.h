// The entropy stage of the delta's streams: an adaptive binary range coder (32-bit range, carry
// through a cached byte, 15-bit probabilities that move towards each bit seen, by half at first,
// then about as 1/(n+1) after n bits, down to a 16th),
// coding each byte as eight binary decisions down a tree, with one tree per context. The model
// says what the context is, chosen per stream:
//   kPreviousByte    the byte before (difference bytes, zero runs): 256 trees
//   kNumberPosition  which of an entry's three LEB128 numbers the byte belongs to, and its place
//                    in it (0 to 3, later ones as 3): 12 trees (control entries, the executable
//                    stage's map entries and field runs)
//   kTwoBytes        the byte before and the top 4 bits of the one before it (extra bytes, new
//                    code and data): 4096 trees, 4 MiB
// A coded stream is the range coder's bytes alone: its decoded size is kept by the delta's
// header. The encoder's first byte, always 0, is left out, and so are the zeros it ends with
// (its state is flushed as a value with the most low zero bits): the decoder reads zeros past
// the stored bytes, and a stream is at its end when every stored byte has been taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/status.h"

namespace qx {

enum class ByteModel : uint8_t {
  kPreviousByte = 1,
  kNumberPosition = 2,
  kTwoBytes = 3,
};

// The coded form of `size` bytes at `data`. The publisher's side.
std::vector<uint8_t> RangeEncode(const uint8_t* data, size_t size, ByteModel model);

// Reads `count` bytes of the coded stream at `offset` (within its stored size); false on a read
// error.
using CodedBytesReader = std::function<bool(uint64_t offset, uint8_t* out, size_t count)>;

// Decodes a stream a piece at a time, reading its coded bytes through a 64 KiB buffer: memory
// is that buffer and the model's trees (4 MiB at most), whatever the sizes.
class RangeDecoder {
 public:
  RangeDecoder(ByteModel model, uint64_t storedSize, CodedBytesReader read);
  ~RangeDecoder();
  RangeDecoder(const RangeDecoder&) = delete;
  RangeDecoder& operator=(const RangeDecoder&) = delete;

  // Decodes the next `count` bytes into `out`. kCorruption when the coded bytes cannot be a
  // coded stream, kIoError when they cannot be read; after a failure every call fails the same
  // way. Coded bytes cut short decode as other bytes (the delta's digest then refuses them).
  platform::Status Decode(uint8_t* out, size_t count);

  // True when the stream's last byte has been decoded and every coded byte taken: a stream the
  // encoder wrote for exactly the bytes decoded so far.
  bool AtEnd() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Decodes a whole coded stream held in memory into `size` bytes; the same checks as
// RangeDecoder, and the coded bytes must end with the stream. For tests and tools.
platform::Status RangeDecodeAll(const uint8_t* coded, size_t codedSize, ByteModel model, size_t size,
                                std::vector<uint8_t>* out);

}  // namespace qx
