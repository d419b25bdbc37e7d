// What the block codec's two encoders share: the bit writer, the match token and the byte
// comparison of the match search.
#pragma once

#include <cstdint>
#include <cstring>

#include "codec/lz77_bits.h"

namespace qx::lz77 {

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void StoreBigEndian32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Number of equal leading bytes of a and b, at most `limit`.
inline int32_t CommonLength(const uint8_t* a, const uint8_t* b, int32_t limit) {
  int32_t n = 0;
  while (n + 8 <= limit) {
    uint64_t diff = Load64(a + n) ^ Load64(b + n);
    if (diff != 0) {
      // Load64 is native order; on little-endian machines the first byte is the lowest.
      if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
        return n + (__builtin_ctzll(diff) >> 3);
      } else {
        return n + (__builtin_clzll(diff) >> 3);
      }
    }
    n += 8;
  }
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

// Writes bits most significant first, whole bytes at a time, and leaves every bit after the
// last one written as it was in the destination.
class BitWriter {
 public:
  explicit BitWriter(uint8_t* out) : out_(out) {}

  // Appends the low `count` bits of `value` (count <= 32).
  void Put(uint32_t value, int count) {
    pending_ = pending_ << count | value;
    pendingBits_ += count;
    if (pendingBits_ >= 32) {
      pendingBits_ -= 32;
      StoreBigEndian32(out_ + byte_, static_cast<uint32_t>(pending_ >> pendingBits_));
      byte_ += 4;
    }
  }

  int32_t CursorByte() const { return byte_ + pendingBits_ / 8; }
  int CursorBit() const { return pendingBits_ % 8; }

  // Stores the pending bits; the bits of the last byte after the cursor keep their value.
  void Flush() {
    while (pendingBits_ >= 8) {
      pendingBits_ -= 8;
      out_[byte_++] = static_cast<uint8_t>(pending_ >> pendingBits_);
    }
    if (pendingBits_ > 0) {
      const int keep = 8 - pendingBits_;
      const uint8_t high = static_cast<uint8_t>(pending_ << keep);
      out_[byte_] = static_cast<uint8_t>((out_[byte_] & ((1u << keep) - 1)) | high);
    }
  }

 private:
  uint8_t* out_;
  int32_t byte_ = 0;
  uint64_t pending_ = 0;
  int pendingBits_ = 0;
};

// A match token: its length code and its position in as many bits as the window needs.
inline void WriteMatch(BitWriter& writer, int32_t length, int32_t position, int32_t window) {
  // Flag bit 1, q one-bits, a zero-bit and the low q bits of n = length - 1.
  const uint32_t n = static_cast<uint32_t>(length - 1);
  const int q = 31 - __builtin_clz(n);
  const uint32_t ones = (1u << (q + 1)) - 1;
  writer.Put(ones << (q + 1) | (n - (1u << q)), 2 * q + 2);
  const int width = PositionWidth(window);
  if (width > 0) writer.Put(static_cast<uint32_t>(position), width);
}

}  // namespace qx::lz77
