#include "delta/patch.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "codec/lz77_decode.h"
#include "codec/package_file.h"
#include "delta/exe_stage.h"
#include "delta/range_coder.h"

namespace qx {
namespace {

using platform::Status;

constexpr size_t kOldWindowSize = 1 << 20;
// The least a jump of the old window reads: a page, as the file's cache holds it. The adds of a
// point release are often a few bytes each, scattered over the whole file.
constexpr size_t kOldWindowLeastRead = 4 << 10;
// The least a window that slides on reads, ahead of an add that runs forward.
constexpr size_t kOldWindowReadAhead = 256 << 10;
// How far past the bytes held (or rewritten) an add may start and still slide the window on
// rather than start a window of its own.
constexpr size_t kOldWindowGap = 4 << 10;
// Bytes kept before the offset a window slides to, for the adds that go back a little.
constexpr size_t kOldWindowHistory = 256 << 10;
// Short runs of adds are read ahead, many control entries at a time: a point release's alignment
// has hundreds of thousands of adds of a few bytes scattered over the old file, and each read of
// the file costs a call into the OS (under Wine a round trip to its server, some 50 us). A run is
// adds each of which starts near where the ones before it lie; a longer run goes through the
// window, which slides along it.
constexpr uint64_t kShortRun = 16 << 10;
constexpr size_t kMostEntriesAhead = 16384;
constexpr size_t kStagedBytes = 4 << 20;  // the short adds' bytes read ahead, at most
// Short adds closer than this are read with one read, of at most kStagingRead bytes.
constexpr uint64_t kStagingGap = 64 << 10;
constexpr size_t kStagingRead = 1 << 20;
// The most a slot holds before the bytes asked for: the executable stage's checkpoint for them.
constexpr size_t kStagingLead = 512;
constexpr size_t kOutputPieceSize = 1 << 20;
constexpr int kLongestNumber = 10;  // bytes of a LEB128 number of 64 bits

// The failures, built only when one happens.
Status BadHeader() { return Status::Corruption("not a delta, or its header or size is impossible"); }
Status OtherOld() { return Status::InvalidArgument("the delta was made from another executable"); }
const char kBadStreamText[] = "a stream of the delta is cut short or does not decode";
Status StreamCutShort() { return Status::CutShort(kBadStreamText); }
Status BadStream() { return Status::Corruption(kBadStreamText); }
Status BadControl() {
  return Status::Corruption("the control stream is malformed or does not fit the other streams");
}
Status OutsideOld() { return Status::Corruption("the delta reads outside the old executable"); }
Status PastNewSize() { return Status::Corruption("the delta writes past the new executable's size"); }
Status BadStage() { return Status::Corruption("the executable stage of the delta is malformed"); }
Status WrongResult() { return Status::Corruption("the result is not the executable the delta names"); }
Status ReadFailed() { return Status::IoError("the delta or the old executable cannot be read"); }
Status SinkRefused() { return Status::IoError("the new executable cannot be written"); }

// The failure of a range-coded stream, in the patcher's words.
Status RangeFailure(const Status& status) {
  if (status.code() == Status::Code::kCutShort) return StreamCutShort();
  if (status.code() == Status::Code::kIoError) return ReadFailed();
  return BadStream();
}

// One stream of the delta, decoded a piece at a time (a block, or 64 KiB of a range-coded
// stream) as its bytes are taken.
class CodedStream {
 public:
  CodedStream(ByteSource& delta, const DeltaHeader& header, const DeltaStreamKind& kind)
      : delta_(delta),
        offset_(header.StreamOffset(kind.size)),
        size_(header.*kind.size),
        stored_(size_.coding == DeltaCoding::kBlocks
                    ? static_cast<size_t>(std::min<uint64_t>(kMaxBlockSize, size_.stored))
                    : 0),
        block_(static_cast<size_t>(std::min<uint64_t>(kMaxBlockSize, size_.decoded))) {
    if (size_.coding == DeltaCoding::kRange) {
      range_ = std::make_unique<RangeDecoder>(kind.model, size_.stored,
                                              [this](uint64_t offset, uint8_t* out, size_t count) {
                                                return delta_.ReadAt(offset_ + offset, out, count);
                                              });
    }
  }

  const Status& error() const { return error_; }
  size_t available() const { return end_ - at_; }
  const uint8_t* data() const { return block_.data() + at_; }
  void Consume(size_t count) { at_ += count; }

  // Makes the next piece's bytes available; false at the end of the stream or on an error.
  bool Refill() {
    if (available() > 0) return true;
    if (!error_.ok()) return false;
    if (range_) return RefillRange();
    return size_.coding == DeltaCoding::kStored ? RefillStored() : RefillBlock();
  }

  bool ReadByte(uint8_t* byte) {
    if (at_ == end_ && !Refill()) return false;
    *byte = block_[at_++];
    return true;
  }

  // True when every stored and decoded byte of the stream has been taken.
  bool Finished() const {
    return error_.ok() && available() == 0 && decoded_ == size_.decoded &&
           (range_ ? range_->AtEnd() : storedUsed_ == size_.stored);
  }

 private:
  bool RefillBlock() {
    if (storedUsed_ == size_.stored) return false;
    uint8_t header[kPackageBlockHeaderSize];
    PackageBlockInfo info;
    if (size_.stored - storedUsed_ < sizeof header) return Fail(StreamCutShort());
    if (!delta_.ReadAt(offset_ + storedUsed_, header, sizeof header)) return Fail(ReadFailed());
    if (!ParseBlockHeader(header, &info).ok()) return Fail(BadStream());
    storedUsed_ += sizeof header;
    if (info.storedSize > size_.stored - storedUsed_) return Fail(StreamCutShort());
    if (info.uncompressedSize > size_.decoded - decoded_) return Fail(BadStream());
    uint8_t* target = info.raw ? block_.data() : stored_.data();
    if (!delta_.ReadAt(offset_ + storedUsed_, target, info.storedSize)) return Fail(ReadFailed());
    storedUsed_ += info.storedSize;
    if (!info.raw && !Lz77Decompress(block_.data(), static_cast<int32_t>(info.uncompressedSize),
                                     stored_.data(), info.storedSize)) {
      return Fail(BadStream());
    }
    return Filled(info.uncompressedSize);
  }

  // The next piece of a stream stored as it is.
  bool RefillStored() {
    if (storedUsed_ == size_.stored) return false;
    const size_t count = static_cast<size_t>(std::min<uint64_t>(block_.size(), size_.stored - storedUsed_));
    if (!delta_.ReadAt(offset_ + storedUsed_, block_.data(), count)) return Fail(ReadFailed());
    storedUsed_ += count;
    return Filled(count);
  }

  // The next piece of a range-coded stream; its last piece must end its coded bytes too.
  bool RefillRange() {
    if (decoded_ == size_.decoded) return false;
    const size_t count = static_cast<size_t>(std::min<uint64_t>(block_.size(), size_.decoded - decoded_));
    const Status status = range_->Decode(block_.data(), count);
    if (!status.ok()) return Fail(RangeFailure(status));
    if (decoded_ + count == size_.decoded && !range_->AtEnd()) return Fail(BadStream());
    return Filled(count);
  }

  bool Filled(size_t count) {
    decoded_ += count;
    at_ = 0;
    end_ = count;
    return true;
  }

  bool Fail(Status error) {
    error_ = std::move(error);
    return false;
  }

  ByteSource& delta_;
  const uint64_t offset_;
  const DeltaStreamSize size_;
  std::vector<uint8_t> stored_;
  std::vector<uint8_t> block_;
  std::unique_ptr<RangeDecoder> range_;
  uint64_t storedUsed_ = 0;
  uint64_t decoded_ = 0;
  size_t at_ = 0;
  size_t end_ = 0;
  Status error_;
};

// Bytes read past a window's end, so that the executable stage sees each instruction whole.
constexpr size_t kWindowSlack = 16;

// The old executable, held a window at a time around the offsets asked for; with the executable
// stage, each window as the stage rewrites it. An add that runs on past the window's end slides
// it: the bytes already read (and rewritten) stay, the next ones are read after them. A jump
// elsewhere reads what the add needs there, from the place the stage can start rewriting at.
class OldWindow {
 public:
  // A small old executable gets a window of its own size.
  explicit OldWindow(ByteSource& old)
      : old_(old),
        windowSize_(static_cast<size_t>(std::min<uint64_t>(kOldWindowSize, old.size()))),
        history_(std::min(kOldWindowHistory, windowSize_)),
        window_(history_ + windowSize_ + kWindowSlack) {}

  void Rewrite(const OldRewriter* rewriter) {
    rewriter_ = rewriter;
    slack_ = rewriter != nullptr ? kWindowSlack : 0;
  }

  // The adds that follow read the old bytes [from, until): when the window does not hold them and
  // they fit in one, they are read at once. False on a read error.
  bool Reach(uint64_t from, uint64_t until) {
    if (from >= start_ && until <= ReadyEnd()) return true;
    const uint64_t start = rewriter_ != nullptr ? rewriter_->WindowStart(from) : from;
    if (until - start > windowSize_) return true;  // the window slides along instead
    if (!Load(from, until - from + kOldWindowReadAhead)) return false;
    // Rewritten at once: the adds of a run go back and on within it.
    if (rewriter_ != nullptr)
      rewritten_ = rewriter_->Rewrite(start_, window_.data(), start_, until, start_ + held_);
    return true;
  }

  // The bytes from `offset` on that the window holds (at least one; the caller keeps `offset`
  // inside the file); nullptr on a read error. The add at `offset` still needs `needed` bytes.
  const uint8_t* At(uint64_t offset, uint64_t needed, size_t* count) {
    if (!Holds(offset)) {
      const bool loaded = Continues(offset) ? Slide(offset, needed)
                          : Skips(offset)   ? SkipTo(offset, needed)
                                            : Load(offset, needed);
      if (!loaded) return nullptr;
    }
    uint64_t ready = ReadyEnd();
    if (rewriter_ != nullptr) {
      // Rewritten lazily, as far as the add reaches: a window is often left after a few bytes.
      const uint64_t wanted = std::min<uint64_t>(offset + needed, ready);
      if (rewritten_ < wanted)
        rewritten_ = rewriter_->Rewrite(start_, window_.data(), rewritten_, wanted, start_ + held_);
      ready = std::min(ready, rewritten_);
    }
    *count = static_cast<size_t>(ready - offset);
    return window_.data() + (offset - start_);
  }

 private:
  // Where the window's usable bytes end: the slack past it is there for the stage only.
  uint64_t ReadyEnd() const {
    const uint64_t end = start_ + held_;
    return end == old_.size() ? end : end - std::min<uint64_t>(slack_, held_);
  }

  // The window holds `offset`, and the stage would not sweep far to reach it.
  bool Holds(uint64_t offset) const {
    if (offset < start_ || offset >= ReadyEnd()) return false;
    return rewriter_ == nullptr || offset <= rewritten_ + kOldWindowGap;
  }

  // `offset` is a little past the bytes held (or rewritten): cheaper to read and sweep on than
  // to start again.
  bool Continues(uint64_t offset) const {
    if (held_ == 0 || offset < start_ || offset > start_ + held_ + kOldWindowGap) return false;
    return rewriter_ == nullptr || offset <= rewritten_ + kOldWindowGap;
  }

  // `offset` is among the bytes held but far past those rewritten: the stage starts again from a
  // checkpoint before it rather than sweep the bytes between.
  bool Skips(uint64_t offset) const {
    return rewriter_ != nullptr && offset >= start_ && offset < start_ + held_ &&
           offset > rewritten_ + kOldWindowGap;
  }

  // Drops the bytes before the stage's checkpoint for `offset`, keeps those after it, and reads
  // on as a slide does when the add needs more.
  bool SkipTo(uint64_t offset, uint64_t needed) {
    const uint64_t start = rewriter_->WindowStart(offset);
    const uint64_t end = start_ + held_;
    std::memmove(window_.data(), window_.data() + (start - start_), static_cast<size_t>(end - start));
    start_ = start;
    held_ = static_cast<size_t>(end - start);
    rewritten_ = start;
    if (offset + needed + slack_ <= end || end == old_.size()) return true;
    return Slide(offset, needed);
  }

  // Keeps the last bytes before `offset` (and every byte from where the stage's rewrite goes
  // on), and reads what follows the bytes held: at least kOldWindowReadAhead, or what the add
  // needs, as far as the window has room (a whole window past the bytes kept).
  bool Slide(uint64_t offset, uint64_t needed) {
    const uint64_t end = start_ + held_;
    const uint64_t from = rewriter_ != nullptr ? std::min(offset, rewritten_) : offset;
    const uint64_t keep = std::max<uint64_t>(start_, from - std::min<uint64_t>(from, history_));
    const uint64_t room = keep + history_ + windowSize_ + slack_;
    const uint64_t wanted = std::max<uint64_t>(offset + needed + slack_, end + kOldWindowReadAhead);
    const uint64_t until = std::min<uint64_t>({wanted, room, old_.size()});
    const size_t kept = static_cast<size_t>(end - keep);
    std::memmove(window_.data(), window_.data() + (keep - start_), kept);
    if (until > end && !old_.ReadAt(end, window_.data() + kept, static_cast<size_t>(until - end)))
      return false;
    start_ = keep;
    held_ = static_cast<size_t>(until - keep);
    return true;
  }

  // A window of its own for `offset`: from where the stage can start rewriting, the `needed`
  // bytes (at least kOldWindowLeastRead, at most the window).
  bool Load(uint64_t offset, uint64_t needed) {
    const uint64_t start = rewriter_ != nullptr ? rewriter_->WindowStart(offset) : offset;
    const uint64_t wanted =
        std::min<uint64_t>(std::max<uint64_t>(needed + (offset - start), kOldWindowLeastRead), windowSize_);
    const uint64_t rest = old_.size() - start;
    const size_t read = static_cast<size_t>(std::min<uint64_t>(wanted + slack_, rest));
    held_ = 0;
    if (!old_.ReadAt(start, window_.data(), read)) return false;
    start_ = start;
    held_ = read;
    rewritten_ = start;
    return true;
  }

  ByteSource& old_;
  const size_t windowSize_;
  const size_t history_;  // bytes a slide keeps before the offset it slides to
  std::vector<uint8_t> window_;
  const OldRewriter* rewriter_ = nullptr;
  size_t slack_ = 0;        // bytes read past the window for the stage
  uint64_t start_ = 0;      // the file offset of the window's first byte
  size_t held_ = 0;         // bytes read, the slack included
  uint64_t rewritten_ = 0;  // with the stage: the window's bytes before this are rewritten
};

// The short adds of the control entries ahead, read together: in the order of their offsets,
// those close together with one read, each add's bytes (from where the executable stage can
// start rewriting them) kept and rewritten in an arena of bounded size.
class StagedAdds {
 public:
  explicit StagedAdds(ByteSource& old) : old_(old) {}

  void Rewrite(const OldRewriter* rewriter) {
    rewriter_ = rewriter;
    slack_ = rewriter != nullptr ? kWindowSlack : 0;
  }

  void Clear() {
    slots_.clear();
    used_ = 0;
  }

  // Plans the `count` bytes at `offset` (inside the file) as the slot `*slot`; false when the
  // arena has no room left for them.
  bool Add(uint64_t offset, uint64_t count, size_t* slot) {
    Slot planned;
    planned.start = rewriter_ != nullptr ? rewriter_->WindowStart(offset) : offset;
    planned.until = offset + count;
    planned.end = std::min<uint64_t>(planned.until + slack_, old_.size());
    const uint64_t size = planned.end - planned.start;
    if (size > kStagedBytes - used_) return false;
    planned.at = used_;
    used_ += static_cast<size_t>(size);
    *slot = slots_.size();
    slots_.push_back(planned);
    return true;
  }

  size_t Room() const { return kStagedBytes - used_; }

  // Reads (and rewrites) every planned slot; false on a read error.
  bool Fill() {
    if (slots_.empty()) return true;
    if (arena_.empty()) {
      arena_.resize(kStagedBytes);
      read_.resize(kStagingRead);
    }
    order_.resize(slots_.size());
    for (size_t i = 0; i < order_.size(); ++i) order_[i] = static_cast<uint32_t>(i);
    std::sort(order_.begin(), order_.end(),
              [this](uint32_t a, uint32_t b) { return slots_[a].start < slots_[b].start; });
    for (size_t first = 0; first < order_.size();) {
      const uint64_t start = slots_[order_[first]].start;
      uint64_t end = slots_[order_[first]].end;
      size_t last = first + 1;
      for (; last < order_.size(); ++last) {
        const Slot& next = slots_[order_[last]];
        const uint64_t grown = std::max(end, next.end);
        if (next.start > end + kStagingGap || grown - start > kStagingRead) break;
        end = grown;
      }
      if (!old_.ReadAt(start, read_.data(), static_cast<size_t>(end - start))) return false;
      for (size_t i = first; i < last; ++i) Place(slots_[order_[i]], start);
      first = last;
    }
    return true;
  }

  // The slot's old bytes from `offset` on, rewritten.
  const uint8_t* Bytes(size_t slot, uint64_t offset) const {
    const Slot& planned = slots_[slot];
    return arena_.data() + planned.at + (offset - planned.start);
  }

 private:
  struct Slot {
    uint64_t start = 0;  // where its bytes start: where the stage can start rewriting
    uint64_t until = 0;  // the end of the bytes asked for
    uint64_t end = 0;    // its bytes' end: the stage looks past the add's end
    size_t at = 0;       // in the arena
  };

  // Copies the slot's bytes out of the read that began at `readStart`, and rewrites them.
  void Place(const Slot& slot, uint64_t readStart) {
    uint8_t* bytes = arena_.data() + slot.at;
    std::memcpy(bytes, read_.data() + (slot.start - readStart), static_cast<size_t>(slot.end - slot.start));
    if (rewriter_ != nullptr) rewriter_->Rewrite(slot.start, bytes, slot.start, slot.until, slot.end);
  }

  ByteSource& old_;
  const OldRewriter* rewriter_ = nullptr;
  size_t slack_ = 0;
  std::vector<Slot> slots_;
  std::vector<uint32_t> order_;
  std::vector<uint8_t> arena_;
  std::vector<uint8_t> read_;
  size_t used_ = 0;
};

// The new executable as it is produced: with the executable stage turned back, hashed, and
// handed on a piece at a time.
class Output {
 public:
  Output(const DeltaSink& sink, const platform::CancelSignal* cancel, uint64_t size)
      : sink_(sink),
        cancel_(cancel),
        piece_(static_cast<size_t>(std::min<uint64_t>(kOutputPieceSize, size + kWindowSlack))) {}

  void Restore(NewRestorer* restorer) { restorer_ = restorer; }

  // Room for at least one byte; false when the sink refused the last piece or the run was
  // cancelled (error() tells which).
  uint8_t* Room(size_t* count) {
    if (used_ == piece_.size() && !Flush(false)) return nullptr;
    *count = piece_.size() - used_;
    return piece_.data() + used_;
  }
  void Produced(size_t count) { used_ += count; }

  // Hands on what is final: all of it when `last`, else all but the few bytes of an instruction
  // the stage has not seen whole, which stay for the next piece.
  bool Flush(bool last) {
    if (used_ > 0) {
      const size_t final =
          restorer_ != nullptr ? restorer_->Restore(written_, piece_.data(), used_, last) : used_;
      if (final > 0) {
        hasher_.Update(piece_.data(), final);
        if (!sink_(piece_.data(), final)) return Fail(SinkRefused());
      }
      written_ += final;
      std::memmove(piece_.data(), piece_.data() + final, used_ - final);
      used_ -= final;
    }
    if (cancel_ != nullptr && cancel_->IsCancelled()) return Fail(Status::Cancelled());
    return true;
  }
  platform::Sha256Digest Digest() { return hasher_.Finish(); }
  const Status& error() const { return error_; }

 private:
  bool Fail(Status error) {
    error_ = std::move(error);
    return false;
  }

  const DeltaSink& sink_;
  const platform::CancelSignal* cancel_;
  std::vector<uint8_t> piece_;
  size_t used_ = 0;
  uint64_t written_ = 0;
  NewRestorer* restorer_ = nullptr;
  platform::Sha256Hasher hasher_;
  Status error_;
};

class Patcher {
 public:
  Patcher(ByteSource& delta, ByteSource& old, const DeltaHeader& header, const DeltaSink& sink,
          const platform::CancelSignal* cancel)
      : header_(header),
        control_(delta, header, kDeltaStreamKinds[0]),
        zeroRuns_(delta, header, kDeltaStreamKinds[1]),
        changes_(delta, header, kDeltaStreamKinds[2]),
        extra_(delta, header, kDeltaStreamKinds[3]),
        executable_(delta, header, kDeltaStreamKinds[4]),
        oldSource_(old),
        old_(old),
        staged_(old),
        output_(sink, cancel, header.newSize) {}

  Status Run() {
    if (header_.executable.decoded > 0) {
      Status started = StartExecutableStage();
      if (!started.ok()) return started;
    }
    uint64_t written = 0;
    uint64_t oldAt = 0;
    const uint64_t newSize = header_.newSize;
    const uint64_t oldSize = header_.oldSize;
    while (written < newSize) {
      DeltaControl entry;
      const uint8_t* staged = nullptr;
      uint64_t runStart = 0, runEnd = 0;
      if (!NextEntry(&entry, &staged, &runStart, &runEnd))
        return failure_.ok() ? StreamError(control_) : failure_;
      if (entry.add > newSize - written || entry.copy > newSize - written - entry.add) return PastNewSize();
      if (entry.add > oldSize - oldAt) return OutsideOld();
      if (runStart != runEnd && !old_.Reach(runStart, runEnd)) return ReadFailed();
      if (!AddToOld(oldAt, entry.add, staged)) return failure_;
      oldAt += entry.add;
      if (!CopyExtra(entry.copy)) return failure_;
      written += entry.add + entry.copy;
      const uint64_t distance = entry.seek < 0 ? 0 - static_cast<uint64_t>(entry.seek) : entry.seek;
      if (entry.seek < 0 ? distance > oldAt : distance > oldSize - oldAt) return OutsideOld();
      oldAt = entry.seek < 0 ? oldAt - distance : oldAt + distance;
    }
    // The control stream may not hold more entries; every stream must end here.
    uint8_t more = 0;
    if (control_.ReadByte(&more)) return BadControl();
    for (const CodedStream* stream : {&control_, &zeroRuns_, &changes_, &extra_, &executable_}) {
      if (!stream->error().ok()) return stream->error();
      if (!stream->Finished()) return BadControl();
    }
    // The last zero run may end with the difference bytes, before its change byte.
    if (zeros_ > 0) return BadControl();
    if (!output_.Flush(true)) return output_.error();
    return output_.Digest() == header_.newDigest ? Status::Ok() : WrongResult();
  }

 private:
  // Reads the executable stage whole (its size is bounded by the header's checks), checks it
  // against both sizes, and sweeps the old executable's code once for its checkpoints.
  Status StartExecutableStage() {
    std::vector<uint8_t> bytes;
    bytes.reserve(static_cast<size_t>(header_.executable.decoded));
    while (executable_.Refill()) {
      bytes.insert(bytes.end(), executable_.data(), executable_.data() + executable_.available());
      executable_.Consume(executable_.available());
    }
    if (!executable_.error().ok()) return executable_.error();
    if (!DecodeExecutableStage(bytes.data(), bytes.size(), header_.oldSize, header_.newSize, &stage_))
      return BadStage();
    if (!rewriter_.Build(stage_, [this](uint64_t offset, uint8_t* out, size_t count) {
          return oldSource_.ReadAt(offset, out, count);
        }))
      return ReadFailed();
    restorer_ = std::make_unique<NewRestorer>(&stage_);
    old_.Rewrite(&rewriter_);
    staged_.Rewrite(&rewriter_);
    output_.Restore(restorer_.get());
    return Status::Ok();
  }

  // The next control entry, and with a short add its old bytes read ahead (else nullptr); when it
  // begins a longer run of adds, the old bytes that run spans (else an empty range). False when
  // the control stream gives out, or (failure_ says why) the read ahead failed.
  bool NextEntry(DeltaControl* entry, const uint8_t** staged, uint64_t* runStart, uint64_t* runEnd) {
    if (nextAhead_ == ahead_.size() && !ReadAhead()) return false;
    const EntryAhead& next = ahead_[nextAhead_++];
    *entry = next.entry;
    *runStart = next.runBegins ? next.runStart : 0;
    *runEnd = next.runBegins ? next.runEnd : 0;
    *staged = next.staged ? staged_.Bytes(next.slot, next.oldAt) : nullptr;
    return true;
  }

  // Reads the next control entries (up to the one that completes the new executable, or one
  // that does not fit, which Run then refuses), and reads ahead the short runs of their adds.
  bool ReadAhead() {
    ahead_.clear();
    nextAhead_ = 0;
    staged_.Clear();
    const uint64_t newSize = header_.newSize;
    const uint64_t oldSize = header_.oldSize;
    // Room in the arena for one more short run, however it starts.
    while (ahead_.size() < kMostEntriesAhead && staged_.Room() >= kShortRun + 2 * kStagingLead &&
           aheadWritten_ < newSize && !aheadStopped_) {
      EntryAhead next;
      if (!ReadControl(&next.entry)) {
        aheadStopped_ = true;
        break;
      }
      const DeltaControl& e = next.entry;
      next.oldAt = aheadOldAt_;
      const bool fits = e.add <= newSize - aheadWritten_ && e.copy <= newSize - aheadWritten_ - e.add &&
                        e.add <= oldSize - aheadOldAt_;
      if (!fits) {  // left for Run to refuse, outside any run
        EndRun();
        ahead_.push_back(next);
        aheadStopped_ = true;
        break;
      }
      if (e.add > 0) JoinRun(next.oldAt, e.add);
      ahead_.push_back(next);
      aheadWritten_ += e.add + e.copy;
      aheadOldAt_ += e.add;
      const uint64_t distance = e.seek < 0 ? 0 - static_cast<uint64_t>(e.seek) : e.seek;
      if (e.seek < 0 ? distance > aheadOldAt_ : distance > oldSize - aheadOldAt_) {
        aheadStopped_ = true;
        break;
      }
      aheadOldAt_ = e.seek < 0 ? aheadOldAt_ - distance : aheadOldAt_ + distance;
    }
    EndRun();
    if (!staged_.Fill()) return Fail(ReadFailed());
    return !ahead_.empty();
  }

  // The add of `count` bytes at `offset`, of the entry about to be appended to ahead_: it goes on
  // the current run when it starts near it, else it ends that run and starts the next.
  void JoinRun(uint64_t offset, uint64_t count) {
    const bool near = inRun_ && offset + kOldWindowGap >= runStart_ && offset <= runEnd_ + kOldWindowGap;
    if (!near) {
      EndRun();
      inRun_ = true;
      runFirst_ = ahead_.size();
      runStart_ = offset;
      runEnd_ = offset;
    }
    runStart_ = std::min(runStart_, offset);
    runEnd_ = std::max(runEnd_, offset + count);
  }

  // A short run is read ahead whole, as one slot for the adds of its entries; a longer one is
  // read through the window, as far as the run reaches at once.
  void EndRun() {
    if (!inRun_) return;
    inRun_ = false;
    const size_t first = runFirst_;
    size_t slot = 0;
    if (runEnd_ - runStart_ > kShortRun || !staged_.Add(runStart_, runEnd_ - runStart_, &slot)) {
      EntryAhead& begins = ahead_[first];
      begins.runBegins = true;
      begins.runStart = runStart_;
      begins.runEnd = runEnd_;
      return;
    }
    for (size_t i = first; i < ahead_.size(); ++i) {
      ahead_[i].staged = ahead_[i].entry.add > 0;
      ahead_[i].slot = slot;
    }
  }

  // A stream that gave out: its own failure, or else the control stream asked for more than it holds.
  static Status StreamError(const CodedStream& stream) {
    return stream.error().ok() ? BadControl() : stream.error();
  }

  // Records why the step failed, for Run to return; false for the step to return at once.
  bool Fail(Status failure) {
    failure_ = std::move(failure);
    return false;
  }

  static bool ReadNumber(CodedStream& stream, uint64_t* value) {
    uint64_t result = 0;
    for (int i = 0; i < kLongestNumber; ++i) {
      uint8_t byte = 0;
      if (!stream.ReadByte(&byte)) return false;
      if (i == kLongestNumber - 1 && byte > 1) return false;  // more than 64 bits
      result |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) {
        *value = result;
        return true;
      }
    }
    return false;
  }

  bool ReadControl(DeltaControl* entry) {
    uint64_t seek = 0;
    if (!ReadNumber(control_, &entry->add) || !ReadNumber(control_, &entry->copy) ||
        !ReadNumber(control_, &seek))
      return false;
    entry->seek = static_cast<int64_t>(seek >> 1) ^ -static_cast<int64_t>(seek & 1);
    return true;
  }

  // Writes `count` bytes, each a difference byte plus the old byte at `oldAt` onwards (read
  // ahead at `staged`, or else through the window): a run of zero differences copies the old
  // bytes, a change byte is added to one. False (failure_ says why) when it cannot.
  bool AddToOld(uint64_t oldAt, uint64_t count, const uint8_t* staged) {
    while (count > 0) {
      size_t oldCount = static_cast<size_t>(count);
      const uint8_t* oldBytes = staged != nullptr ? staged : old_.At(oldAt, count, &oldCount);
      if (oldBytes == nullptr) return Fail(ReadFailed());
      size_t room = 0;
      uint8_t* out = output_.Room(&room);
      if (out == nullptr) return Fail(output_.error());
      // As many bytes as the old window and the output piece both hold.
      const size_t span = static_cast<size_t>(std::min<uint64_t>({count, oldCount, room}));
      size_t done = 0;
      while (done < span) {
        if (zeros_ == 0 && !changePending_) {
          uint8_t run = 0;
          if (!zeroRuns_.ReadByte(&run)) return Fail(StreamError(zeroRuns_));
          zeros_ = run;
          changePending_ = run != kLongZeroRun;
          if (!changePending_ && header_.version != kDeltaFormatVersion1 && !ReadLongZeroRun()) return false;
        }
        if (zeros_ > 0) {
          const size_t n = static_cast<size_t>(std::min<uint64_t>(zeros_, span - done));
          std::memcpy(out + done, oldBytes + done, n);
          zeros_ -= n;
          done += n;
        } else {
          uint8_t change = 0;
          if (!changes_.ReadByte(&change)) return Fail(StreamError(changes_));
          out[done] = static_cast<uint8_t>(oldBytes[done] + change);
          changePending_ = false;
          ++done;
        }
      }
      output_.Produced(span);
      oldAt += span;
      count -= span;
      if (staged != nullptr) staged += span;
    }
    return true;
  }

  // Version 2: the rest of a long zero run, which ends with a change byte.
  bool ReadLongZeroRun() {
    uint64_t more = 0;
    if (!ReadNumber(zeroRuns_, &more)) return Fail(zeroRuns_.error().ok() ? BadControl() : zeroRuns_.error());
    if (more > header_.newSize) return Fail(BadControl());
    zeros_ += more;
    changePending_ = true;
    return true;
  }

  // Copies `count` bytes of the extra stream; false (failure_ says why) when it cannot.
  bool CopyExtra(uint64_t count) {
    while (count > 0) {
      if (!extra_.Refill()) return Fail(StreamError(extra_));
      size_t room = 0;
      uint8_t* out = output_.Room(&room);
      if (out == nullptr) return Fail(output_.error());
      const size_t n = static_cast<size_t>(std::min<uint64_t>({count, extra_.available(), room}));
      std::memcpy(out, extra_.data(), n);
      extra_.Consume(n);
      output_.Produced(n);
      count -= n;
    }
    return true;
  }

  const DeltaHeader& header_;
  CodedStream control_;
  CodedStream zeroRuns_;
  CodedStream changes_;
  CodedStream extra_;
  CodedStream executable_;
  ExecutableStage stage_;
  OldRewriter rewriter_;
  std::unique_ptr<NewRestorer> restorer_;
  uint64_t zeros_ = 0;          // of the current zero run, still to write
  bool changePending_ = false;  // the current run ends with a change byte
  // The control entries read ahead, and the next one to apply.
  struct EntryAhead {
    DeltaControl entry;
    uint64_t oldAt = 0;      // where its add starts in the old executable
    bool runBegins = false;  // it begins a longer run of adds, which spans [runStart, runEnd)
    uint64_t runStart = 0;
    uint64_t runEnd = 0;
    bool staged = false;  // its add was read ahead, in the slot `slot`
    size_t slot = 0;
  };
  std::vector<EntryAhead> ahead_;
  size_t nextAhead_ = 0;
  // The run of adds being read ahead: its first entry in ahead_, and the old bytes it spans.
  bool inRun_ = false;
  size_t runFirst_ = 0;
  uint64_t runStart_ = 0;
  uint64_t runEnd_ = 0;
  uint64_t aheadWritten_ = 0;  // as Run's counts will be after the entries read ahead
  uint64_t aheadOldAt_ = 0;
  bool aheadStopped_ = false;  // the control stream gave out, or an entry does not fit
  ByteSource& oldSource_;
  OldWindow old_;
  StagedAdds staged_;
  Output output_;
  Status failure_;
};

}  // namespace

bool MemoryBytes::ReadAt(uint64_t offset, uint8_t* out, size_t count) {
  if (offset > size_ || count > size_ - offset) return false;
  if (count > 0) std::memcpy(out, data_ + offset, count);
  return true;
}

bool FileBytes::Open(platform::FileSystem& fs, const std::string& path) {
  return fs.GetFileSize(path, &size_).ok() && fs.NewReadableFile(path, &file_).ok();
}

bool FileBytes::ReadAt(uint64_t offset, uint8_t* out, size_t count) {
  if (!file_ || offset > size_ || count > size_ - offset) return false;
  size_t got = 0;
  return file_->ReadAt(offset, out, count, &got).ok() && got == count;
}

Status OpenDeltaFiles(platform::FileSystem& fs, const std::string& deltaPath, const std::string& oldPath,
                      FileBytes* delta, FileBytes* old) {
  return delta->Open(fs, deltaPath) && old->Open(fs, oldPath) ? Status::Ok() : ReadFailed();
}

Status ReadDeltaHeader(ByteSource& delta, DeltaHeader* header) {
  uint8_t bytes[kLargestDeltaHeader];
  if (delta.size() < kSmallestDeltaHeader) return BadHeader();
  const size_t size = static_cast<size_t>(std::min<uint64_t>(sizeof bytes, delta.size()));
  if (!delta.ReadAt(0, bytes, size)) return ReadFailed();
  if (!DecodeDeltaHeader(bytes, size, header) || header->FileSize() != delta.size()) return BadHeader();
  return Status::Ok();
}

Status ApplyDelta(ByteSource& delta, ByteSource& old, const platform::Sha256Digest* oldDigest,
                  const DeltaSink& sink, const platform::CancelSignal* cancel, DeltaHeader* header) {
  DeltaHeader read;
  Status status = ReadDeltaHeader(delta, &read);
  if (!status.ok()) return status;
  if (header != nullptr) *header = read;
  if (old.size() != read.oldSize || (oldDigest != nullptr && !read.MadeFrom(*oldDigest))) return OtherOld();
  return Patcher(delta, old, read, sink, cancel).Run();
}

}  // namespace qx
