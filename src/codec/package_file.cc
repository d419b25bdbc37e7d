#include "codec/package_file.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "codec/lz77_decode.h"
#include "codec/lz77_encode.h"
#include "codec/lz77_optimal.h"
#include "platform/coding.h"

namespace qx {
namespace {

using platform::Status;

constexpr size_t kBlockHeaderSize = kPackageBlockHeaderSize;

// One block as it goes into the package: header fields and data.
struct EncodedBlock {
  uint16_t uncompressedField = 0;
  uint16_t storedField = 0;
  std::vector<uint8_t> coded;  // empty for a raw block
};

// One thread's encoder: the workspace of the chosen coder, allocated once for all its blocks.
class ThreadEncoder {
 public:
  explicit ThreadEncoder(BlockCoder coder) {
    if (coder == BlockCoder::kOptimal) {
      optimal_ = std::make_unique<Lz77OptimalWorkspace>();
    } else {
      greedy_ = std::make_unique<Lz77EncoderWorkspace>();
    }
  }

  int32_t Compress(const uint8_t* data, int32_t size, uint8_t* destination) {
    return optimal_ ? Lz77CompressOptimal(data, size, destination, *optimal_)
                    : Lz77Compress(data, size, destination, *greedy_);
  }

 private:
  std::unique_ptr<Lz77EncoderWorkspace> greedy_;
  std::unique_ptr<Lz77OptimalWorkspace> optimal_;
};

EncodedBlock EncodeBlock(ThreadEncoder& encoder, const uint8_t* data, int32_t size,
                         std::vector<uint8_t>& scratch) {
  // Bits after the last token are left as they are: clearing first keeps packages reproducible.
  std::fill(scratch.begin(), scratch.end(), 0);
  const int32_t coded = encoder.Compress(data, size, scratch.data());
  EncodedBlock block;
  // 65,536 is written as 0 in both 16-bit fields.
  block.uncompressedField = static_cast<uint16_t>(size);
  if (coded > 0) {
    block.storedField = static_cast<uint16_t>(coded);
    block.coded.assign(scratch.begin(), scratch.begin() + coded);
  } else {
    block.storedField = block.uncompressedField;
  }
  return block;
}

Status BadBlock() { return Status::Corruption("a block is malformed or does not decode"); }

// Reads the header of the block at `offset` and checks that its data lie inside the package.
Status ReadBlockHeader(const uint8_t* package, size_t size, size_t offset, PackageBlockInfo* info) {
  if (size - offset < kBlockHeaderSize) return PackageCutShort();
  Status status = ParseBlockHeader(package + offset, info);
  if (!status.ok()) return status;
  info->offset = offset;
  if (size - offset - kBlockHeaderSize < info->storedSize) return PackageCutShort();
  return Status::Ok();
}

}  // namespace

Status PackageCutShort() { return Status::CutShort("the package ends inside a block"); }

Status ParseBlockHeader(const uint8_t* header, PackageBlockInfo* info) {
  const uint16_t uncompressedField = DecodeFixed16(header);
  const uint16_t storedField = DecodeFixed16(header + 2);
  // A stored length of 0 (65,536) only ever comes with an uncompressed length of 0.
  if (storedField == 0 && uncompressedField != 0) return BadBlock();
  info->uncompressedSize = uncompressedField == 0 ? kMaxBlockSize : uncompressedField;
  info->storedSize = storedField == 0 ? kMaxBlockSize : storedField;
  info->raw = uncompressedField == storedField;
  return Status::Ok();
}

Status DecodePackage(const uint8_t* package, size_t size,
                     const std::function<bool(const uint8_t* block, size_t size)>& sink) {
  std::vector<uint8_t> block(kMaxBlockSize);
  size_t offset = 0;
  while (offset < size) {
    PackageBlockInfo info;
    Status status = ReadBlockHeader(package, size, offset, &info);
    if (!status.ok()) return status;
    const uint8_t* data = package + offset + kBlockHeaderSize;
    offset += kBlockHeaderSize + info.storedSize;

    const uint8_t* decoded = data;
    if (!info.raw) {
      if (!Lz77Decompress(block.data(), static_cast<int32_t>(info.uncompressedSize), data, info.storedSize)) {
        return BadBlock();
      }
      decoded = block.data();
    }
    if (!sink(decoded, info.uncompressedSize)) return Status::IoError("the output could not be written");
  }
  return Status::Ok();
}

Status ListPackageBlocks(const uint8_t* package, size_t size, std::vector<PackageBlockInfo>* blocks) {
  blocks->clear();
  size_t offset = 0;
  while (offset < size) {
    PackageBlockInfo info;
    Status status = ReadBlockHeader(package, size, offset, &info);
    if (!status.ok()) return status;
    blocks->push_back(info);
    offset += kBlockHeaderSize + info.storedSize;
  }
  return Status::Ok();
}

Status CheckPackageLayout(const uint8_t* package, size_t size, std::vector<PackageBlockInfo>* blocks) {
  Status status = ListPackageBlocks(package, size, blocks);
  if (!status.ok()) return status;
  if (blocks->empty()) return Status::Corruption("the package is empty (no block); the updater refuses it");
  return Status::Ok();
}

std::vector<uint8_t> BuildPackage(const uint8_t* data, size_t size, unsigned threads,
                                  const std::function<void(size_t done, size_t total)>& progress,
                                  BlockCoder coder) {
  const size_t blockCount = (size + kMaxBlockSize - 1) / kMaxBlockSize;
  std::vector<EncodedBlock> blocks(blockCount);
  std::atomic<size_t> nextBlock{0};
  std::mutex progressLock;
  size_t doneBlocks = 0;

  // Blocks are independent: each worker takes the next one with an encoder workspace of its own,
  // and the package is joined in block order afterwards, so the thread count never shows in the
  // output.
  auto work = [&] {
    ThreadEncoder encoder(coder);
    std::vector<uint8_t> scratch(kMaxBlockSize + kLz77DestinationSlack);
    for (size_t index = nextBlock++; index < blockCount; index = nextBlock++) {
      const size_t start = index * kMaxBlockSize;
      const auto blockSize = static_cast<int32_t>(std::min<size_t>(kMaxBlockSize, size - start));
      blocks[index] = EncodeBlock(encoder, data + start, blockSize, scratch);
      if (progress) {
        std::lock_guard<std::mutex> hold(progressLock);
        progress(++doneBlocks, blockCount);
      }
    }
  };
  const unsigned workers = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(blockCount)));
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < workers; ++t) pool.emplace_back(work);
  work();
  for (auto& thread : pool) thread.join();

  std::vector<uint8_t> package;
  size_t total = 0;
  for (const auto& block : blocks)
    total += kBlockHeaderSize + (block.coded.empty() ? kMaxBlockSize : block.coded.size());
  package.reserve(std::min(total, size + blockCount * kBlockHeaderSize));
  for (size_t index = 0; index < blockCount; ++index) {
    const EncodedBlock& block = blocks[index];
    PutFixed16(&package, block.uncompressedField);
    PutFixed16(&package, block.storedField);
    if (block.coded.empty()) {
      const size_t start = index * kMaxBlockSize;
      const size_t blockSize = std::min<size_t>(kMaxBlockSize, size - start);
      package.insert(package.end(), data + start, data + start + blockSize);
    } else {
      package.insert(package.end(), block.coded.begin(), block.coded.end());
    }
  }
  return package;
}

}  // namespace qx
