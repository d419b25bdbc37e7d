// The block codec's decoder. It reads outside input (package blocks), so it is kept apart from
// the encoder: every bit it reads is checked against the stream and the block it fills.
#include "codec/lz77_decode.h"

#include <cstring>

#include "codec/lz77_bits.h"

namespace qx {
namespace {

using lz77::kMaxLengthPrefix;
using lz77::PositionWidth;

uint64_t LoadBigEndian64(const uint8_t* p) {
  return uint64_t{p[0]} << 56 | uint64_t{p[1]} << 48 | uint64_t{p[2]} << 40 | uint64_t{p[3]} << 32 |
         uint64_t{p[4]} << 24 | uint64_t{p[5]} << 16 | uint64_t{p[6]} << 8 | uint64_t{p[7]};
}

// Reads a coded stream of `size` bytes. Past the end it reads zero bits; the caller checks at
// the end whether the stream really held every bit that was read.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // The next 57 bits or more, most significant first, without consuming them.
  uint64_t Peek() const {
    const size_t byte = static_cast<size_t>(bit_ >> 3);
    const int shift = static_cast<int>(bit_ & 7);
    if (byte + 8 <= size_) return LoadBigEndian64(data_ + byte) << shift;
    uint64_t v = 0;
    for (size_t k = 0; k < 8; ++k) v = v << 8 | (byte + k < size_ ? data_[byte + k] : 0);
    return v << shift;
  }
  void Skip(int bits) { bit_ += static_cast<uint64_t>(bits); }
  bool Overran() const { return bit_ > static_cast<uint64_t>(size_) * 8; }

 private:
  const uint8_t* data_;
  size_t size_;
  uint64_t bit_ = 0;
};

// destination[i + k] = destination[from + k] for k = 0 .. length - 1, in increasing order, so a
// source range that reaches into the bytes being written repeats them.
void CopyMatch(uint8_t* block, int32_t blockLength, int32_t i, int32_t from, int32_t length) {
  const int32_t distance = i - from;
  if (distance >= 8 && i + length + 8 <= blockLength) {
    // Eight bytes at a time; each chunk reads only bytes before the chunk it writes.
    for (int32_t k = 0; k < length; k += 8) std::memcpy(block + i + k, block + from + k, 8);
  } else if (distance >= length) {
    std::memcpy(block + i, block + from, static_cast<size_t>(length));
  } else if (distance == 1) {
    std::memset(block + i, block[from], static_cast<size_t>(length));
  } else {
    for (int32_t k = 0; k < length; ++k) block[i + k] = block[from + k];
  }
}

}  // namespace

// Every bit the decoder needs is a local: the bit cursor lives in `reader`, the window is the
// part of `destination` filled so far.
bool Lz77Decompress(uint8_t* destination, int32_t length, const uint8_t* source, size_t stored_size) {
  if (length > kMaxBlockSize || length < 0) return false;

  BitReader reader(source, stored_size);
  int32_t i = 0;
  while (i < length) {
    const uint64_t bits = reader.Peek();
    if ((bits >> 63) == 0) {
      destination[i++] = static_cast<uint8_t>(bits >> 55);
      reader.Skip(9);
      continue;
    }
    // Match: q one-bits and a zero-bit, q bits of the length, then the position.
    const uint64_t afterFlag = bits << 1;
    const int q = ~afterFlag == 0 ? 64 : __builtin_clzll(~afterFlag);
    if (q > kMaxLengthPrefix) return false;
    const uint64_t afterPrefix = afterFlag << (q + 1);
    const int32_t matchLength = q == 0 ? 2 : (1 << q) + 1 + static_cast<int32_t>(afterPrefix >> (64 - q));
    const int width = PositionWidth(i);
    const uint64_t positionBits = afterPrefix << q;
    const int32_t position = width == 0 ? 0 : static_cast<int32_t>(positionBits >> (64 - width));
    reader.Skip(2 + 2 * q + width);
    if (position >= i || matchLength > length - i) return false;
    CopyMatch(destination, length, i, position, matchLength);
    i += matchLength;
  }
  return !reader.Overran();
}

}  // namespace qx
