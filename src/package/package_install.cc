#include "package/package_install.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "codec/lz77_decode.h"
#include "codec/package_file.h"
#include "log/update_log.h"
#include "package/executable_swap.h"

namespace qx {
namespace {

using platform::FileSystem;
using platform::ReadableFile;
using platform::Status;
using platform::WritableFile;

// A batch is decoded on all cores at once, then written in order. Its stored data and its
// output stay well under the download's memory bound.
constexpr size_t kBatchBlocks = 64;
constexpr size_t kReadPieceSize = 1 << 20;
constexpr unsigned kMostDecoderThreads = 8;

// Reads a file in large pieces and hands out exact byte counts.
class BufferedReader {
 public:
  explicit BufferedReader(ReadableFile& file) : file_(file), buffer_(new uint8_t[kReadPieceSize]) {}

  // Reads up to `size` bytes; fewer only at the end of the file.
  Status Read(uint8_t* out, size_t size, size_t* got) {
    *got = 0;
    while (*got < size) {
      if (at_ == end_) {
        size_t filled = 0;
        Status status = file_.Read(buffer_.get(), kReadPieceSize, &filled);
        if (!status.ok()) return status;
        if (filled == 0) return Status::Ok();
        at_ = 0;
        end_ = filled;
      }
      const size_t count = std::min(size - *got, end_ - at_);
      std::memcpy(out + *got, buffer_.get() + at_, count);
      at_ += count;
      *got += count;
    }
    return Status::Ok();
  }

 private:
  ReadableFile& file_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t at_ = 0;
  size_t end_ = 0;
};

// One block of a batch: where its stored data and its output sit in the batch's buffers.
struct BatchBlock {
  PackageBlockInfo info;
  size_t storedAt = 0;
  size_t outputAt = 0;
};

struct Batch {
  std::vector<BatchBlock> blocks;
  std::vector<uint8_t> stored;
  std::vector<uint8_t> output;
  size_t outputSize = 0;
};

Status PackageUnreadable(const Status& read) {
  return Status::IoError("the package cannot be read: " + read.message());
}

// Reads the next blocks of the package into `batch`; an empty batch at the end of the file.
// kIoError when the package cannot be read, else the failures of ParseBlockHeader and kCutShort.
Status ReadBatch(BufferedReader& reader, Batch* batch) {
  batch->blocks.clear();
  size_t stored_size = 0;
  batch->outputSize = 0;
  batch->stored.resize(kBatchBlocks * kMaxBlockSize);
  while (batch->blocks.size() < kBatchBlocks) {
    uint8_t header[kPackageBlockHeaderSize];
    size_t got = 0;
    Status read = reader.Read(header, sizeof header, &got);
    if (!read.ok()) return PackageUnreadable(read);
    if (got == 0) break;
    if (got < sizeof header) return PackageCutShort();
    BatchBlock block;
    Status parsed = ParseBlockHeader(header, &block.info);
    if (!parsed.ok()) return parsed;
    block.storedAt = stored_size;
    block.outputAt = batch->outputSize;
    read = reader.Read(batch->stored.data() + stored_size, block.info.storedSize, &got);
    if (!read.ok()) return PackageUnreadable(read);
    if (got < block.info.storedSize) return PackageCutShort();
    stored_size += block.info.storedSize;
    batch->outputSize += block.info.uncompressedSize;
    batch->blocks.push_back(block);
  }
  batch->output.resize(kBatchBlocks * kMaxBlockSize);
  return Status::Ok();
}

// Decodes the blocks of a batch on several threads. The decoder keeps no state, so the threads
// share nothing but the batch; blocks are independent, so the output does not depend on the
// thread count.
class ParallelDecoder {
 public:
  ParallelDecoder()
      : threads_(std::min(std::max(1u, std::thread::hardware_concurrency()), kMostDecoderThreads)) {}

  // False when a coded block does not decode.
  bool Decode(Batch& batch) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&batch, &next, &failed] {
      for (size_t index = next++; index < batch.blocks.size() && !failed; index = next++) {
        const BatchBlock& block = batch.blocks[index];
        const uint8_t* data = batch.stored.data() + block.storedAt;
        uint8_t* out = batch.output.data() + block.outputAt;
        if (block.info.raw) {
          std::memcpy(out, data, block.info.uncompressedSize);
        } else if (!Lz77Decompress(out, static_cast<int32_t>(block.info.uncompressedSize), data,
                                   block.info.storedSize)) {
          failed = true;
        }
      }
    };
    // No more threads than blocks (a small package needs one).
    const size_t helpers = std::max<size_t>(1, std::min<size_t>(threads_, batch.blocks.size()));
    std::vector<std::thread> threads;
    for (size_t i = 1; i < helpers; ++i) threads.emplace_back(work);
    work();
    for (auto& thread : threads) thread.join();
    return !failed;
  }

 private:
  unsigned threads_;
};

// Compares the decoded output with the host executable as it is written, batch by batch: the
// first batch that differs ends the comparison, so a real update reads almost none of the host.
class OutputComparison {
 public:
  OutputComparison(FileSystem& fs, const std::string& host) {
    if (fs.NewReadableFile(host, &host_).ok()) reader_ = std::make_unique<BufferedReader>(*host_);
    same_ = reader_ != nullptr;
  }

  void Compare(const uint8_t* data, size_t size) {
    // In pieces of at most the reader's size, so the comparison adds little to a batch's memory.
    while (same_ && size > 0) {
      const size_t piece = std::min(size, kReadPieceSize);
      if (piece_.size() < piece) piece_.resize(piece);
      size_t got = 0;
      same_ = reader_->Read(piece_.data(), piece, &got).ok() && got == piece &&
              std::memcmp(piece_.data(), data, piece) == 0;
      data += piece;
      size -= piece;
    }
    if (!same_) Release();
  }

  // True when the host executable holds exactly the bytes compared.
  bool Same() {
    if (same_) {
      uint8_t extra = 0;
      size_t got = 0;
      same_ = reader_->Read(&extra, 1, &got).ok() && got == 0;
    }
    Release();
    return same_;
  }

 private:
  void Release() {
    reader_.reset();
    host_.reset();
    piece_ = {};
  }

  std::unique_ptr<ReadableFile> host_;
  std::unique_ptr<BufferedReader> reader_;
  std::vector<uint8_t> piece_;
  bool same_ = false;
};

enum class DecodeResult { kDone, kSameAsHost, kBadPackage, kWriteFailed, kCancelled };

// Decodes the package into `file`, flushed and closed; kSameAsHost (the file then not flushed)
// when the output equals `host`.
DecodeResult DecodeIntoFile(FileSystem& fs, const std::string& packagePath,
                            std::unique_ptr<WritableFile> file, const std::string& host,
                            const platform::CancelSignal* cancel, uint64_t* written) {
  std::unique_ptr<ReadableFile> package;
  if (!fs.NewReadableFile(packagePath, &package).ok()) return DecodeResult::kWriteFailed;
  BufferedReader reader(*package);
  ParallelDecoder decoder;
  OutputComparison comparison(fs, host);
  Batch batch;
  DecodeResult result = DecodeResult::kDone;
  *written = 0;
  for (;;) {
    if (cancel != nullptr && cancel->IsCancelled()) {
      result = DecodeResult::kCancelled;
      break;
    }
    const Status read = ReadBatch(reader, &batch);
    if (read.code() == Status::Code::kIoError) {
      result = DecodeResult::kWriteFailed;
      break;
    }
    if (!read.ok() || !decoder.Decode(batch)) {
      // The one diagnostic of a block that does not decode; a package cut short is only refused.
      if (!read.IsCutShort()) std::puts("Decompress error");
      result = DecodeResult::kBadPackage;
      break;
    }
    if (batch.blocks.empty()) break;
    if (!file->Append(batch.output.data(), batch.outputSize).ok()) {
      result = DecodeResult::kWriteFailed;
      break;
    }
    comparison.Compare(batch.output.data(), batch.outputSize);
    *written += batch.outputSize;
  }
  // An empty package would install an empty executable; it is refused like a bad one.
  if (result == DecodeResult::kDone && *written == 0) result = DecodeResult::kBadPackage;
  if (result == DecodeResult::kDone && comparison.Same()) result = DecodeResult::kSameAsHost;
  Status status = result == DecodeResult::kDone ? file->Sync() : Status::Ok();
  Status closed = file->Close();
  if (result == DecodeResult::kDone && !(status.ok() && closed.ok())) result = DecodeResult::kWriteFailed;
  return result;
}

}  // namespace

std::string PackageFileName(const Version& version) { return VersionText(version) + ".BIN"; }

const char* InstallOutcomeName(InstallOutcome outcome) {
  switch (outcome) {
    case InstallOutcome::kInstalled:
      return "ok";
    case InstallOutcome::kAlreadyInPlace:
      return "already-in-place";
    case InstallOutcome::kBadPackage:
      return "bad-package";
    case InstallOutcome::kFailed:
      return "failed";
    case InstallOutcome::kCancelled:
      return "cancelled";
  }
  return "unknown";
}

InstallOutcome InstallPackageFile(FileSystem& fs, const std::string& folder, const std::string& packagePath,
                                  const platform::CancelSignal* cancel, UpdateLog* update_log,
                                  platform::Env& env) {
  const std::string host = folder + kHostExecutableName;

  InstallLog log(update_log, env);
  std::string temporary;
  std::unique_ptr<WritableFile> file;
  Status created = CreateNewExecutableFile(fs, folder, &file, &temporary);
  if (!created.ok()) {
    log.Write("failed", "the new executable cannot be created: " + created.message());
    return InstallOutcome::kFailed;
  }
  uint64_t written = 0;
  const DecodeResult decoded = DecodeIntoFile(fs, packagePath, std::move(file), host, cancel, &written);
  log.set_bytes(written);
  switch (decoded) {
    case DecodeResult::kDone:
      break;
    case DecodeResult::kSameAsHost:
      // A run stopped after its swap left the new executable in place: keep "prev" as the
      // release before it, finishing the rename of the copy that run had made.
      fs.RemoveFile(temporary);
      FinishPendingPrevious(fs, folder);
      log.Write("already-in-place", "");
      return InstallOutcome::kAlreadyInPlace;
    case DecodeResult::kCancelled:
      fs.RemoveFile(temporary);
      log.Write("cancelled", "while decoding");
      return InstallOutcome::kCancelled;
    case DecodeResult::kBadPackage:
      fs.RemoveFile(temporary);
      log.Write("failed", "the package does not decode");
      return InstallOutcome::kBadPackage;
    case DecodeResult::kWriteFailed:
      fs.RemoveFile(temporary);
      log.Write("failed", "the new executable cannot be written");
      return InstallOutcome::kFailed;
  }

  return PutNewExecutableInPlace(fs, folder, temporary, cancel, log, "");
}

InstallOutcome PutNewExecutableInPlace(platform::FileSystem& fs, const std::string& folder,
                                       const std::string& temporary, const platform::CancelSignal* cancel,
                                       const InstallLog& log, const std::string& source) {
  if (cancel != nullptr && cancel->IsCancelled()) {
    fs.RemoveFile(temporary);
    log.Write("cancelled", "before the swap");
    return InstallOutcome::kCancelled;
  }
  std::string why;
  switch (SwapInNewExecutable(fs, folder, temporary, &why)) {
    case SwapOutcome::kFailed:
      log.Write("failed", "the new executable cannot be put in place: " + why);
      return InstallOutcome::kFailed;
    case SwapOutcome::kSwappedWithoutPrevious:
      log.Write("ok", (source.empty() ? "" : source + "; ") +
                          "the previous executable could not be kept as prev: " + why);
      return InstallOutcome::kInstalled;
    case SwapOutcome::kSwapped:
      break;
  }
  log.Write("ok", source);
  return InstallOutcome::kInstalled;
}

}  // namespace qx
