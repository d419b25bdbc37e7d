// The block codec's decoder. It reads outside input (package blocks), so it is kept apart from
// the encoder: every bit it reads is checked against the stream and the block it fills.
//
// Speed comes from three things. The bit buffer is a register refilled without a branch once per
// token, so the next token's bits never wait on a load that depends on this token's length.
// Tokens are decoded from the top bits of that register with a count of leading ones, no bit
// loops. Matches are copied 16 bytes at a time where the block has room, so a short match costs
// two loads and two stores, and the copy never leaves the block.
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

// The bits of a coded stream of `size` bytes, most significant first, in a 64-bit register.
// Past the end it reads zero bits; the caller checks at the end whether the stream really held
// every bit that was consumed.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) { Refill(); }

  // Tops the register up to at least 56 valid bits: the next eight bytes are OR-ed in below the
  // valid ones (bits already there are the same stream bits), and only whole bytes are counted.
  void Refill() {
    const uint64_t next = next_ + 8 <= size_ ? LoadBigEndian64(data_ + next_) : LoadPastTheEnd();
    bits_ |= next >> valid_;
    next_ += (63 - valid_) >> 3;
    valid_ |= 56;
  }

  // The valid bits at the top; at least 56 after Refill.
  uint64_t Bits() const { return bits_; }
  void Skip(int bits) {
    bits_ <<= bits;
    valid_ -= static_cast<unsigned>(bits);
  }
  bool Overran() const { return next_ * 8 - valid_ > static_cast<uint64_t>(size_) * 8; }

 private:
  uint64_t LoadPastTheEnd() const {
    uint64_t v = 0;
    for (size_t k = 0; k < 8; ++k) v = v << 8 | (next_ + k < size_ ? data_[next_ + k] : 0);
    return v;
  }

  const uint8_t* data_;
  size_t size_;
  size_t next_ = 0;  // the first byte not yet in the register
  uint64_t bits_ = 0;
  unsigned valid_ = 0;
};

void Copy16(uint8_t* to, const uint8_t* from) { std::memcpy(to, from, 16); }

// destination[i + k] = destination[from + k] for k = 0 .. length - 1, in increasing order, so a
// source range that reaches into the bytes being written repeats them. The caller has checked
// that from < i and i + length <= blockLength.
void CopyMatch(uint8_t* block, int32_t blockLength, int32_t i, int32_t from, int32_t length) {
  uint8_t* out = block + i;
  const uint8_t* in = block + from;
  const int32_t distance = i - from;
  const int32_t room = blockLength - i;
  if (distance >= 16 && room >= 32) {
    // Each 16-byte piece reads only bytes before the piece it writes. Bytes written past the
    // match stay inside the block and are overwritten by the tokens that follow.
    Copy16(out, in);
    Copy16(out + 16, in + 16);
    if (length <= 32) return;
    int32_t k = 32;
    for (; k + 16 <= length; k += 16) Copy16(out + k, in + k);
    if (k < length) Copy16(out + length - 16, in + length - 16);
  } else if (distance >= length) {
    std::memcpy(out, in, static_cast<size_t>(length));
  } else if (distance == 1) {
    std::memset(out, *in, static_cast<size_t>(length));
  } else if (distance >= 8) {
    // Eight bytes at a time where the block has room; each piece reads only bytes before it.
    int32_t k = 0;
    for (; k + 8 <= length; k += 8) std::memcpy(out + k, in + k, 8);
    for (; k < length; ++k) out[k] = in[k];
  } else {
    for (int32_t k = 0; k < length; ++k) out[k] = in[k];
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
    // One token takes at most 1 + 2 * 15 + 1 + 16 = 48 bits, less than a refill guarantees.
    reader.Refill();
    const uint64_t bits = reader.Bits();
    if ((bits >> 63) == 0) {
      // A run of literals: the 56 bits of a refill hold six.
      uint64_t rest = bits;
      int count = 0;
      do {
        destination[i++] = static_cast<uint8_t>(rest >> 55);
        rest <<= 9;
        ++count;
      } while (count < 6 && i < length && (rest >> 63) == 0);
      reader.Skip(9 * count);
      continue;
    }
    // Match: q one-bits and a zero-bit, q bits of the length, then the position.
    const uint64_t afterFlag = bits << 1;
    const int q = __builtin_clzll(~afterFlag | 1);
    if (q > kMaxLengthPrefix) return false;
    const uint64_t afterPrefix = afterFlag << (q + 1);
    // The top q bits (none for q = 0) without a shift by 64: (x >> 1) >> (63 - q).
    const int32_t matchLength = (1 << q) + 1 + static_cast<int32_t>((afterPrefix >> 1) >> (63 - q));
    const int width = PositionWidth(i);
    const uint64_t positionBits = afterPrefix << q;
    const int32_t position = static_cast<int32_t>((positionBits >> 1) >> (63 - width));
    reader.Skip(2 + 2 * q + width);
    if (position >= i || matchLength > length - i) return false;
    CopyMatch(destination, length, i, position, matchLength);
    i += matchLength;
  }
  return !reader.Overran();
}

}  // namespace qx
