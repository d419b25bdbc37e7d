#include "delta/range_coder.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace qx {
namespace {

using platform::Status;

// A probability is kept with more precision than it is coded with, and with a count of the bits
// seen: it moves half-way towards the first bit, then ever less (about as 1/(n+1)), down to a
// 16th, so that a context learns from few bits, follows the data as it changes, and a long run
// of one bit costs almost nothing.
//   bits 31..5: the probability of a 0, 27 bits      bits 4..0: the bits seen, up to kMostSeen
using Probability = uint32_t;
constexpr int kProbabilityBits = 15;  // as the coder uses it
constexpr int kStateBits = 27;
constexpr uint32_t kStateOne = 1u << kStateBits;
constexpr int kSeenBits = 5;
constexpr uint32_t kSeenMask = (1u << kSeenBits) - 1;
constexpr uint32_t kMostSeen = 30;
constexpr uint32_t kProbabilityHalf = (kStateOne / 2) << kSeenBits;
// The step a probability moves by, as a shift, after n bits seen.
constexpr uint8_t kAdaptShift[kMostSeen + 1] = {1, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4,
                                                4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
constexpr uint32_t kTopOfRange = 1u << 24;
constexpr size_t kTreeSize = 256;  // nodes 1..255 of a byte's tree
constexpr size_t kInputBufferSize = 64 << 10;
constexpr int kFlushBytes = 5;
constexpr int kCodeBytes = 4;  // the code a decoder starts from

constexpr int kBeforePreviousBits = 4;
constexpr int kNumbersPerEntry = 3;
constexpr int kPlacesPerNumber = 4;

// The trees of one stream and the context that chooses among them.
class ByteContexts {
 public:
  explicit ByteContexts(ByteModel model)
      : model_(model), trees_(TreeCount(model) * kTreeSize, kProbabilityHalf) {}

  Probability* Tree() { return trees_.data() + Context() * kTreeSize; }

  void Saw(uint8_t byte) {
    if (model_ != ByteModel::kNumberPosition) {
      beforePrevious_ = previous_;
      previous_ = byte;
      return;
    }
    if (byte & 0x80) {
      place_ = std::min(place_ + 1, kPlacesPerNumber - 1);
    } else {
      place_ = 0;
      number_ = (number_ + 1) % kNumbersPerEntry;
    }
  }

 private:
  static size_t TreeCount(ByteModel model) {
    if (model == ByteModel::kTwoBytes) return 256 << kBeforePreviousBits;
    return model == ByteModel::kPreviousByte ? 256 : kNumbersPerEntry * kPlacesPerNumber;
  }
  size_t Context() const {
    if (model_ == ByteModel::kTwoBytes)
      return previous_ | (size_t{beforePrevious_} >> (8 - kBeforePreviousBits)) << 8;
    return model_ == ByteModel::kPreviousByte ? previous_
                                              : static_cast<size_t>(number_ * kPlacesPerNumber + place_);
  }

  const ByteModel model_;
  std::vector<Probability> trees_;
  uint8_t previous_ = 0;
  uint8_t beforePrevious_ = 0;
  int number_ = 0;
  int place_ = 0;
};

// The probability of a 0 as the coder uses it: never 0 nor 1, so that either bit can be coded.
uint32_t CodedProbability(Probability p) {
  const uint32_t coded = p >> (kSeenBits + kStateBits - kProbabilityBits);
  return std::min<uint32_t>(std::max<uint32_t>(coded, 1), (1u << kProbabilityBits) - 1);
}

void Adapt(Probability* p, unsigned bit) {
  const uint32_t seen = *p & kSeenMask;
  uint32_t state = *p >> kSeenBits;
  const int shift = kAdaptShift[seen];
  if (bit == 0) {
    state += (kStateOne - state) >> shift;
  } else {
    state -= state >> shift;
  }
  *p = (state << kSeenBits) | std::min(seen + 1, kMostSeen);
}

class Encoder {
 public:
  explicit Encoder(std::vector<uint8_t>* out) : out_(out) {}

  void EncodeBit(Probability* p, unsigned bit) {
    const uint32_t bound = (range_ >> kProbabilityBits) * CodedProbability(*p);
    if (bit == 0) {
      range_ = bound;
    } else {
      low_ += bound;
      range_ -= bound;
    }
    Adapt(p, bit);
    while (range_ < kTopOfRange) {
      range_ <<= 8;
      ShiftLow();
    }
  }

  void EncodeByte(Probability* tree, uint8_t byte) {
    unsigned node = 1;
    for (int i = 7; i >= 0; --i) {
      const unsigned bit = (byte >> i) & 1;
      EncodeBit(&tree[node], bit);
      node = (node << 1) | bit;
    }
  }

  // Flushes a value inside the final range with as many low zero bits as it can have: its last
  // bytes are then zeros, which the decoder reads past the end of the stored bytes anyway.
  void Finish() {
    for (int bits = 32; bits > 0; --bits) {
      const uint64_t mask = (uint64_t{1} << bits) - 1;
      const uint64_t value = (low_ + mask) & ~mask;
      if (value <= low_ + range_ - 1) {
        low_ = value;
        break;
      }
    }
    for (int i = 0; i < kFlushBytes; ++i) ShiftLow();
  }

 private:
  // Moves the top byte of `low_` out; a run of 0xFF bytes waits until a carry is known.
  void ShiftLow() {
    if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
      const uint8_t carry = static_cast<uint8_t>(low_ >> 32);
      uint8_t pending = cache_;
      do {
        out_->push_back(static_cast<uint8_t>(pending + carry));
        pending = 0xFF;
      } while (--cacheSize_ != 0);
      cache_ = static_cast<uint8_t>(low_ >> 24);
    }
    ++cacheSize_;
    low_ = (low_ & 0x00FFFFFFu) << 8;
  }

  std::vector<uint8_t>* out_;
  uint64_t low_ = 0;
  uint32_t range_ = 0xFFFFFFFFu;
  uint8_t cache_ = 0;
  uint64_t cacheSize_ = 1;
};

Status NotCoded() { return Status::Corruption("a range-coded stream does not decode"); }
Status CodedReadFailed() { return Status::IoError("a range-coded stream cannot be read"); }

}  // namespace

std::vector<uint8_t> RangeEncode(const uint8_t* data, size_t size, ByteModel model) {
  std::vector<uint8_t> out;
  if (size == 0) return out;
  out.reserve(size / 4 + 16);
  ByteContexts contexts(model);
  Encoder encoder(&out);
  for (size_t i = 0; i < size; ++i) {
    encoder.EncodeByte(contexts.Tree(), data[i]);
    contexts.Saw(data[i]);
  }
  encoder.Finish();
  // The first byte is the carry into nothing, always 0: it is not stored; nor are the zeros at
  // the end, but for one byte.
  out.erase(out.begin());
  while (out.size() > 1 && out.back() == 0) out.pop_back();
  return out;
}

class RangeDecoder::Impl {
 public:
  Impl(ByteModel model, uint64_t storedSize, CodedBytesReader read)
      : contexts_(model), storedSize_(storedSize), read_(std::move(read)), input_(kInputBufferSize) {}

  Status Decode(uint8_t* out, size_t count) {
    if (!error_.ok()) return error_;
    if (!started_ && count > 0 && !Start()) return error_;
    for (size_t i = 0; i < count; ++i) {
      Probability* tree = contexts_.Tree();
      unsigned node = 1;
      while (node < kTreeSize) node = (node << 1) | DecodeBit(&tree[node]);
      const uint8_t byte = static_cast<uint8_t>(node);
      out[i] = byte;
      contexts_.Saw(byte);
    }
    // A failed refill mid-byte set the error; the bytes decoded since are not to be used.
    return error_;
  }

  bool AtEnd() const {
    return error_.ok() && (started_ ? taken_ == storedSize_ && at_ == end_ : storedSize_ == 0);
  }

 private:
  bool Start() {
    started_ = true;
    for (int i = 0; i < kCodeBytes; ++i) code_ = (code_ << 8) | NextByte();
    if (!error_.ok()) return false;
    // The code lies inside the range.
    if (code_ == 0xFFFFFFFFu) error_ = NotCoded();
    return error_.ok();
  }

  unsigned DecodeBit(Probability* p) {
    const uint32_t bound = (range_ >> kProbabilityBits) * CodedProbability(*p);
    unsigned bit;
    if (code_ < bound) {
      range_ = bound;
      bit = 0;
    } else {
      code_ -= bound;
      range_ -= bound;
      bit = 1;
    }
    Adapt(p, bit);
    while (range_ < kTopOfRange) {
      range_ <<= 8;
      code_ = (code_ << 8) | NextByte();
    }
    return bit;
  }

  uint8_t NextByte() {
    if (at_ == end_ && !Refill()) return 0;
    return input_[at_++];
  }

  bool Refill() {
    if (!error_.ok()) return false;
    // Past the stored bytes the stream reads as zeros, which the encoder leaves out.
    if (taken_ == storedSize_) return false;
    const size_t count = static_cast<size_t>(std::min<uint64_t>(input_.size(), storedSize_ - taken_));
    if (!read_(taken_, input_.data(), count)) {
      error_ = CodedReadFailed();
      return false;
    }
    taken_ += count;
    at_ = 0;
    end_ = count;
    return true;
  }

  ByteContexts contexts_;
  const uint64_t storedSize_;
  CodedBytesReader read_;
  std::vector<uint8_t> input_;
  uint64_t taken_ = 0;  // coded bytes read into the buffer
  size_t at_ = 0;
  size_t end_ = 0;
  bool started_ = false;
  uint32_t range_ = 0xFFFFFFFFu;
  uint32_t code_ = 0;
  Status error_;
};

RangeDecoder::RangeDecoder(ByteModel model, uint64_t storedSize, CodedBytesReader read)
    : impl_(std::make_unique<Impl>(model, storedSize, std::move(read))) {}
RangeDecoder::~RangeDecoder() = default;

Status RangeDecoder::Decode(uint8_t* out, size_t count) { return impl_->Decode(out, count); }
bool RangeDecoder::AtEnd() const { return impl_->AtEnd(); }

Status RangeDecodeAll(const uint8_t* coded, size_t codedSize, ByteModel model, size_t size,
                      std::vector<uint8_t>* out) {
  RangeDecoder decoder(model, codedSize, [coded, codedSize](uint64_t offset, uint8_t* to, size_t count) {
    if (offset > codedSize || count > codedSize - offset) return false;
    std::memcpy(to, coded + offset, count);
    return true;
  });
  out->assign(size, 0);
  Status status = decoder.Decode(out->data(), size);
  if (!status.ok()) return status;
  return decoder.AtEnd() ? Status::Ok() : NotCoded();
}

}  // namespace qx
