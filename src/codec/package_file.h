// The package container: the host executable cut into blocks of up to 65,536 bytes, each with
// a 2-byte uncompressed length and a 2-byte stored length (little-endian, 0 meaning 65,536),
// stored raw when both are equal, else as an LZ77 stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "codec/lz77.h"
#include "platform/status.h"

namespace qx {

// Decodes the package block by block and hands each decoded block to `sink` in order. Stops at
// the first malformed block or refused block: kCutShort when the package ends inside a block
// header or its data, kCorruption when a coded block does not decode or a header is impossible,
// kIoError when `sink` returned false (the output could not be written). Ok only when every block
// decoded and `sink` took each one.
platform::Status DecodePackage(const uint8_t* package, size_t size,
                               const std::function<bool(const uint8_t* block, size_t size)>& sink);

// The encoder that codes a package's blocks: the greedy one (Lz77Compress, the default, whose
// output is fixed bit for bit) or the optimal parse (Lz77CompressOptimal: smaller blocks, several
// times slower). The decoder reads both.
enum class BlockCoder { kGreedy, kOptimal };

// Builds a package from `data`: blocks of 65,536 bytes, raw where coding gains nothing. Blocks
// are coded on up to `threads` threads, each with an encoder workspace of its own; the output
// does not depend on the thread count. `progress`, when set, is called after each block (from any of the
// threads, one call at a time) with the number of blocks done and their total.
std::vector<uint8_t> BuildPackage(const uint8_t* data, size_t size, unsigned threads = 1,
                                  const std::function<void(size_t done, size_t total)>& progress = {},
                                  BlockCoder coder = BlockCoder::kGreedy);

// The layout of one block, as its header gives it.
struct PackageBlockInfo {
  size_t offset = 0;            // of the block header in the package
  size_t uncompressedSize = 0;  // 1 .. 65,536
  size_t storedSize = 0;        // data bytes after the header
  bool raw = false;             // both header fields equal: the data are the block's bytes
};

constexpr size_t kPackageBlockHeaderSize = 4;

// Reads the 4-byte block header at `header` into `info` (its offset left as it is); kCorruption
// for a header that no package can hold.
platform::Status ParseBlockHeader(const uint8_t* header, PackageBlockInfo* info);

// Walks the block headers without decoding; kCutShort or kCorruption as DecodePackage would
// find them from the headers alone.
platform::Status ListPackageBlocks(const uint8_t* package, size_t size,
                                   std::vector<PackageBlockInfo>* blocks);

// The check before a whole package is used (signed, shown, unpacked): ListPackageBlocks, and
// kCorruption for a package without a single block, which the installer refuses as well.
platform::Status CheckPackageLayout(const uint8_t* package, size_t size,
                                    std::vector<PackageBlockInfo>* blocks);

// The failure of a package that ends inside a block header or its data.
platform::Status PackageCutShort();

}  // namespace qx
