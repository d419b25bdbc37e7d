// The delta's numbers: unsigned LEB128 (seven bits a byte, low groups first, the high bit set on
// every byte but the last), written by the publisher's side and read strictly by both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qx {

inline void AppendNumber(uint64_t value, std::vector<uint8_t>* out) {
  while (value >= 0x80) {
    out->push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<uint8_t>(value));
}

inline size_t NumberSize(uint64_t value) {
  size_t size = 1;
  for (; value >= 0x80; value >>= 7) ++size;
  return size;
}

// Reads numbers and bytes one after another, each within the bytes given; a number that does
// not end within them or does not fit 64 bits is refused.
class NumberReader {
 public:
  NumberReader(const uint8_t* data, size_t size) : start_(data), at_(data), end_(data + size) {}

  bool Number(uint64_t* value) {
    uint64_t result = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ == end_) return false;
      const uint8_t byte = *at_++;
      if (shift == 63 && byte > 1) return false;
      result |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) {
        *value = result;
        return true;
      }
    }
    return false;
  }
  bool Bytes(uint8_t* out, size_t count) {
    if (static_cast<size_t>(end_ - at_) < count) return false;
    std::memcpy(out, at_, count);
    at_ += count;
    return true;
  }
  bool Byte(uint8_t* out) { return Bytes(out, 1); }
  bool AtEnd() const { return at_ == end_; }
  size_t consumed() const { return static_cast<size_t>(at_ - start_); }

 private:
  const uint8_t* start_;
  const uint8_t* at_;
  const uint8_t* end_;
};

}  // namespace qx
