// The block codec as an object: a thin adapter over Lz77Compress and Lz77Decompress that owns one
// encoder workspace, allocated when it is built, so neither Compress nor Decompress allocates.
// New code calls the two functions of lz77.h directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "package/lz77_decode.h"
#include "package/lz77_encode.h"

namespace qx {

class CCompressLZ77 final : public LZ77 {
 public:
  CCompressLZ77() = default;
  CCompressLZ77(const CCompressLZ77&) = delete;
  CCompressLZ77& operator=(const CCompressLZ77&) = delete;

  int32_t Compress(const uint8_t* source, int32_t length, uint8_t* destination) override {
    return Lz77Compress(source, length, destination, workspace_);
  }
  bool Decompress(uint8_t* destination, int32_t length, const uint8_t* source, size_t stored_size) override {
    return Lz77Decompress(destination, length, source, stored_size);
  }

 private:
  Lz77EncoderWorkspace workspace_;
};

}  // namespace qx
