// What the block codec's encoder and decoder share: the limits of the bit code.
#pragma once

#include <cstdint>

namespace qx::lz77 {

constexpr int kMaxLengthPrefix = 15;  // q of the length code; 2^16 + 1 would not fit a block

// Width of a match position: the smallest w with 2^w >= window (0 for a window of 0 or 1).
inline int PositionWidth(int32_t window) {
  return window <= 1 ? 0 : 32 - __builtin_clz(static_cast<uint32_t>(window - 1));
}

}  // namespace qx::lz77
