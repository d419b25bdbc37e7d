// The package container: the host executable cut into blocks of up to 65,536 bytes, each with
// a 2-byte uncompressed length and a 2-byte stored length (little-endian, 0 meaning 65,536),
// stored raw when both are equal, else as an LZ77 stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "package/lz77.h"

namespace qx {

enum class PackageError {
  kNone,
  kTruncated,      // the package ends inside a block header or its data
  kBadBlock,       // a coded block does not decode, or its header is impossible
  kSinkRefused,    // `sink` returned false (the output could not be written)
};

// Decodes the package block by block and hands each decoded block to `sink` in order. Stops at
// the first malformed block or refused block; kNone only when every block decoded and `sink`
// took each one.
PackageError DecodePackage(const uint8_t* package, size_t size, LZ77& codec,
                           const std::function<bool(const uint8_t* block, size_t size)>& sink);

// Builds a package from `data` with `codec`: blocks of 65,536 bytes, raw where coding gains
// nothing. The output does not depend on how the work is spread over threads.
std::vector<uint8_t> BuildPackage(const uint8_t* data, size_t size, unsigned threads = 1);

}  // namespace qx
