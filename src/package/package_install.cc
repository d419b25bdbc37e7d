#include "package/package_install.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "codec/lz77_decode.h"
#include "codec/package_file.h"
#include "log/update_log.h"
#include "package/executable_swap.h"
#include "platform/cpu.h"
#include "platform/large_buffer.h"

namespace qx {
namespace {

using platform::FileSystem;
using platform::ReadableFile;
using platform::Status;
using platform::WritableFile;

// The blocks between the package file and the new executable live in a ring of slots, each with
// room for one block's stored data and its output: 64 slots are 8 MiB, the bound of the 32-bit
// program's working memory for the installation.
constexpr size_t kRingSlots = 64;
// The writer appends at most this many decoded blocks at once (1 MiB), so slots come free for
// the reader and the decoders while the disk takes the rest.
constexpr size_t kMostSlotsPerWrite = 16;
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

// Reads until `size` bytes are in `data` or the file ends.
Status ReadFully(ReadableFile& file, uint8_t* data, size_t size, size_t* got) {
  *got = 0;
  while (*got < size) {
    size_t filled = 0;
    Status status = file.Read(data + *got, size - *got, &filled);
    if (!status.ok()) return status;
    if (filled == 0) break;
    *got += filled;
  }
  return Status::Ok();
}

// Reads the package's blocks straight into the ring's slots, with no buffer in between: a block's
// data and the header after it come in one read where the slot has room for that header, so a
// coded block costs one read call and its bytes are copied once, from the page cache to the slot.
class BlockReader {
 public:
  explicit BlockReader(ReadableFile& file) : file_(file) {}

  // Reads the next block header; *got is 0 at the end of the file, less than the header's size
  // where the file is cut short.
  Status ReadHeader(uint8_t (&header)[kPackageBlockHeaderSize], size_t* got) {
    std::memcpy(header, carried_, carriedSize_);
    size_t more = 0;
    Status status = ReadFully(file_, header + carriedSize_, sizeof header - carriedSize_, &more);
    *got = carriedSize_ + more;
    carriedSize_ = 0;
    return status;
  }

  // Reads `size` data bytes into `data`, and up to `room` bytes of the next header after them
  // (kept for ReadHeader); *got counts the data bytes only.
  Status ReadData(uint8_t* data, size_t size, size_t room, size_t* got) {
    room = std::min(room, kPackageBlockHeaderSize);
    size_t filled = 0;
    Status status = ReadFully(file_, data, size + room, &filled);
    *got = std::min(filled, size);
    carriedSize_ = filled - *got;
    std::memcpy(carried_, data + size, carriedSize_);
    return status;
  }

 private:
  ReadableFile& file_;
  uint8_t carried_[kPackageBlockHeaderSize] = {};
  size_t carriedSize_ = 0;
};

Status PackageUnreadable(const Status& read) {
  return Status::IoError("the package cannot be read: " + read.message());
}

// As many decoders as cores, within the bound, and no more than the package has blocks.
unsigned DecoderThreadCount(uint64_t packageSize) {
  // The processors the updater may run on (a taskset or a job object may allow fewer than the
  // machine has).
  const size_t allowed = platform::CurrentAffinity().size();
  const unsigned cores =
      allowed > 0 ? static_cast<unsigned>(allowed) : std::max(1u, std::thread::hardware_concurrency());
  const uint64_t blocks = packageSize / (kMaxBlockSize + kPackageBlockHeaderSize) + 1;
  return static_cast<unsigned>(std::min<uint64_t>({cores, kMostDecoderThreads, blocks}));
}

// The decoding of a package ahead of its one writer. A reader thread reads blocks in file order
// into free slots (a raw block straight into its output), persistent decoder threads decode the
// coded ones in any order, and the writer (the calling thread) takes the decoded blocks in file
// order, so reading, decoding and writing all overlap. Blocks are independent and the decoder
// keeps no state, so the output does not depend on the thread count. Slot `seq % kRingSlots`
// holds block `seq`; the reader alone moves `read_`, the decoders `claimed_`, the writer
// `written_`, all under `lock_`.
class DecodeRing {
 public:
  // False when the ring's memory could not be had; nothing runs then.
  bool HasMemory() const { return memory_.data() != nullptr; }

  // What the writer finds at the oldest block in flight.
  enum class Next { kDecoded, kBadBlock, kEnd, kReadFailed };

  // The decoded blocks first, so each 2 MiB of them is one huge page where the OS offers them.
  DecodeRing(BlockReader& reader, unsigned threads)
      : memory_(kRingSlots * (kMaxBlockSize + kStoredSlotSize)) {
    if (!HasMemory()) return;
    for (unsigned t = 0; t < threads; ++t) decoders_.emplace_back([this] { DecodeUntilStopped(); });
    reader_ = std::thread([this, &reader] { ReadUntilEnd(reader); });
  }

  ~DecodeRing() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
    }
    work_.notify_all();
    freed_.notify_all();
    if (reader_.joinable()) reader_.join();
    for (auto& thread : decoders_) thread.join();
  }

  DecodeRing(const DecodeRing&) = delete;
  DecodeRing& operator=(const DecodeRing&) = delete;

  // Waits until the oldest block in flight is decoded or found malformed, or the package ended
  // or could not be read (see ReadFailure). While it waits, the caller decodes the coded blocks
  // no decoder has taken yet, so no processor idles and the writer is not put to sleep and woken
  // for every block when the decoders are behind.
  Next WaitForOldest() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      if (readFailed_) return Next::kReadFailed;
      if (readEnded_ && written_ == read_) return Next::kEnd;
      if (OldestSettled()) {
        return slots_[written_ % kRingSlots].state == SlotState::kDecoded ? Next::kDecoded : Next::kBadBlock;
      }
      if (NextCoded()) {
        DecodeNextCoded(hold);
      } else {
        decoded_.wait(hold);
      }
    }
  }

  // Why reading stopped after kReadFailed: kIoError when the package cannot be read, else the
  // failures of ParseBlockHeader and kCutShort.
  Status ReadFailure() {
    std::lock_guard<std::mutex> hold(lock_);
    return readStatus_;
  }

  // The decoded blocks from the oldest on that lie one after another in the output ring (full
  // blocks, up to the ring's end), at most kMostSlotsPerWrite; *size their bytes. 0 when the
  // oldest block is not decoded yet, or does not decode.
  size_t DecodedRun(const uint8_t** data, size_t* size) {
    std::lock_guard<std::mutex> hold(lock_);
    *data = OutputOf(written_);
    *size = 0;
    size_t count = 0;
    for (uint64_t seq = written_; seq < read_ && count < kMostSlotsPerWrite; ++seq) {
      const Slot& slot = slots_[seq % kRingSlots];
      if (slot.state != SlotState::kDecoded) break;
      ++count;
      *size += slot.info.uncompressedSize;
      const bool ringEnds = (seq + 1) % kRingSlots == 0;
      if (ringEnds || slot.info.uncompressedSize != static_cast<size_t>(kMaxBlockSize)) break;
    }
    return count;
  }

  // Hands the slots of `count` written blocks back to the reader.
  void Release(size_t count) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (size_t k = 0; k < count; ++k) slots_[(written_ + k) % kRingSlots].state = SlotState::kFree;
      written_ += count;
    }
    freed_.notify_one();
  }

 private:
  enum class SlotState { kFree, kStored, kDecoding, kDecoded, kFailed };
  struct Slot {
    PackageBlockInfo info;
    SlotState state = SlotState::kFree;
  };

  // A stored slot has room for the next block's header after the largest block's data.
  static constexpr size_t kStoredSlotSize = kMaxBlockSize + kPackageBlockHeaderSize;

  uint8_t* OutputOf(uint64_t seq) { return memory_.data() + (seq % kRingSlots) * kMaxBlockSize; }
  uint8_t* StoredOf(uint64_t seq) {
    return memory_.data() + kRingSlots * kMaxBlockSize + (seq % kRingSlots) * kStoredSlotSize;
  }

  bool OldestSettled() const {
    if (written_ == read_) return false;
    const SlotState state = slots_[written_ % kRingSlots].state;
    return state == SlotState::kDecoded || state == SlotState::kFailed;
  }

  void ReadUntilEnd(BlockReader& reader) {
    for (;;) {
      {
        std::unique_lock<std::mutex> hold(lock_);
        freed_.wait(hold, [this] { return stopping_ || read_ - written_ < kRingSlots; });
        if (stopping_) return;
      }
      bool end = false;
      const Status read = ReadBlock(reader, &end);
      if (!read.ok() || end) {
        {
          std::lock_guard<std::mutex> hold(lock_);
          readStatus_ = read;
          readFailed_ = !read.ok();
          readEnded_ = true;
        }
        decoded_.notify_one();
        return;
      }
    }
  }

  // Reads the next block of the package into the slot after the last one read, which is free.
  // *end is set at the end of the file.
  Status ReadBlock(BlockReader& reader, bool* end) {
    uint8_t header[kPackageBlockHeaderSize];
    size_t got = 0;
    Status read = reader.ReadHeader(header, &got);
    if (!read.ok()) return PackageUnreadable(read);
    *end = got == 0;
    if (*end) return Status::Ok();
    if (got < sizeof header) return PackageCutShort();
    // Only this thread moves read_, and the slot it names is free: no lock needed to fill it.
    const uint64_t seq = read_;
    Slot& slot = slots_[seq % kRingSlots];
    Status parsed = ParseBlockHeader(header, &slot.info);
    if (!parsed.ok()) return parsed;
    // A raw block goes straight to its output, where the bytes after it belong to another slot.
    uint8_t* data = slot.info.raw ? OutputOf(seq) : StoredOf(seq);
    const size_t room = slot.info.raw ? 0 : kStoredSlotSize - slot.info.storedSize;
    read = reader.ReadData(data, slot.info.storedSize, room, &got);
    if (!read.ok()) return PackageUnreadable(read);
    if (got < slot.info.storedSize) return PackageCutShort();
    {
      std::lock_guard<std::mutex> hold(lock_);
      slot.state = slot.info.raw ? SlotState::kDecoded : SlotState::kStored;
      ++read_;
    }
    if (slot.info.raw) {
      decoded_.notify_one();
    } else {
      work_.notify_one();
    }
    return Status::Ok();
  }

  // A decoder takes the coded blocks in file order, as the writer needs them.
  void DecodeUntilStopped() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      work_.wait(hold, [this] { return stopping_ || NextCoded(); });
      if (stopping_) return;
      DecodeNextCoded(hold);
    }
  }

  // Claims the coded block NextCoded found and decodes it outside the lock; `hold` holds the
  // lock before and after.
  void DecodeNextCoded(std::unique_lock<std::mutex>& hold) {
    const uint64_t seq = claimed_;
    Slot& slot = slots_[seq % kRingSlots];
    slot.state = SlotState::kDecoding;
    ++claimed_;
    hold.unlock();
    const bool decoded = Lz77Decompress(OutputOf(seq), static_cast<int32_t>(slot.info.uncompressedSize),
                                        StoredOf(seq), slot.info.storedSize);
    hold.lock();
    slot.state = decoded ? SlotState::kDecoded : SlotState::kFailed;
    if (seq == written_) decoded_.notify_one();
  }

  // Moves `claimed_` past the raw blocks; true when a coded block waits for a decoder.
  bool NextCoded() {
    while (claimed_ < read_ && slots_[claimed_ % kRingSlots].state != SlotState::kStored) ++claimed_;
    return claimed_ < read_;
  }

  platform::LargeBuffer memory_;
  Slot slots_[kRingSlots];
  std::mutex lock_;
  std::condition_variable work_;     // a coded block was read, or the decoders stop
  std::condition_variable decoded_;  // the oldest block in flight settled, or reading ended
  std::condition_variable freed_;    // written blocks gave their slots back, or the reader stops
  uint64_t read_ = 0;
  uint64_t claimed_ = 0;
  uint64_t written_ = 0;
  bool readEnded_ = false;
  bool readFailed_ = false;
  Status readStatus_ = Status::Ok();
  bool stopping_ = false;
  std::vector<std::thread> decoders_;
  std::thread reader_;
};

// Compares the decoded output with the host executable as it is written, piece by piece: the
// first piece that differs ends the comparison, so a real update reads almost none of the host.
class OutputComparison {
 public:
  OutputComparison(FileSystem& fs, const std::string& host) {
    if (fs.NewReadableFile(host, &host_).ok()) reader_ = std::make_unique<BufferedReader>(*host_);
    same_ = reader_ != nullptr;
  }

  void Compare(const uint8_t* data, size_t size) {
    // In pieces of at most the reader's size, so the comparison adds little to the ring's memory.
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
// when the output equals `host`. The writer appends the decoded blocks as they come.
DecodeResult DecodeIntoFile(FileSystem& fs, const std::string& packagePath,
                            std::unique_ptr<WritableFile> file, const std::string& host,
                            const platform::CancelSignal* cancel, uint64_t* written) {
  std::unique_ptr<ReadableFile> package;
  if (!fs.NewReadableFile(packagePath, &package).ok()) return DecodeResult::kWriteFailed;
  uint64_t packageSize = 0;
  if (!fs.GetFileSize(packagePath, &packageSize).ok()) packageSize = UINT64_MAX;
  BlockReader reader(*package);
  OutputComparison comparison(fs, host);
  DecodeResult result = DecodeResult::kDone;
  *written = 0;
  {
    DecodeRing ring(reader, DecoderThreadCount(packageSize));
    if (!ring.HasMemory()) result = DecodeResult::kWriteFailed;
    while (result == DecodeResult::kDone) {
      if (cancel != nullptr && cancel->IsCancelled()) {
        result = DecodeResult::kCancelled;
        break;
      }
      const DecodeRing::Next next = ring.WaitForOldest();
      if (next == DecodeRing::Next::kEnd) break;
      if (next == DecodeRing::Next::kReadFailed) {
        const Status read = ring.ReadFailure();
        if (read.code() == Status::Code::kIoError) {
          result = DecodeResult::kWriteFailed;
        } else {
          // A package cut short is only refused; a malformed header is a block that does not decode.
          if (!read.IsCutShort()) std::puts("Decompress error");
          result = DecodeResult::kBadPackage;
        }
        break;
      }
      if (next == DecodeRing::Next::kBadBlock) {
        std::puts("Decompress error");
        result = DecodeResult::kBadPackage;
        break;
      }
      const uint8_t* data = nullptr;
      size_t size = 0;
      const size_t blocks = ring.DecodedRun(&data, &size);
      if (!file->Append(data, size).ok()) {
        result = DecodeResult::kWriteFailed;
        break;
      }
      comparison.Compare(data, size);
      *written += size;
      ring.Release(blocks);
    }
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
