// The block codec's decoder. It reads outside input (package blocks), so it is kept apart from
// the encoder: every bit it reads is checked against the stream and the block it fills.
//
// Where the speed comes from:
// - The bit buffer is a register refilled without a branch, from a load whose address is known
//   one token ahead, so a token waits only on the shifts of the token before it.
// - The main loop takes a group of tokens at a time: the literals in front of a match, counted
//   from the flag bits of the register with one count of leading zeros, then the match. Whether
//   a token is a literal or a match is never a branch, which for executables would be guessed
//   wrong about a third of the time.
// - A match's length bits and position come out of the register with one shift.
// - Matches are copied 8 or 16 bytes at a time; a short match costs two loads and two stores.
// - The checks that the block and the stream have room for a whole group are made once per group;
//   near the ends of the two buffers a careful loop decodes one token at a time.
// - On x86 processors with BMI2 and LZCNT a second build of the loop runs, chosen once.
#include "codec/lz77_decode.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "codec/lz77_bits.h"

namespace qx {
namespace {

using lz77::kMaxLengthPrefix;
using lz77::PositionWidth;

// The hot path is a handful of small functions; -O2 would leave some of them calls.
#define QX_INLINE [[gnu::always_inline]] inline

constexpr int kLiteralBits = 9;
// A refill guarantees 56 bits: six literals and the flag of the token after them.
constexpr int kLiteralsPerGroup = 6;
// The flag bits of six literals in a row, at bits 63, 54, ..., 18 of the register, and the seventh
// token's flag, which ends the count of leading zeros at six literals.
constexpr uint64_t kLiteralFlags = 0x8040201008040000;
constexpr uint64_t kSeventhFlag = uint64_t{1} << 9;
// Room a group needs in the block: six literals, then a short match copied in two 8-byte pieces.
constexpr int32_t kGroupRoom = kLiteralsPerGroup + 16;

QX_INLINE uint64_t LoadBigEndian64(const uint8_t* p) {
  return uint64_t{p[0]} << 56 | uint64_t{p[1]} << 48 | uint64_t{p[2]} << 40 | uint64_t{p[3]} << 32 |
         uint64_t{p[4]} << 24 | uint64_t{p[5]} << 16 | uint64_t{p[6]} << 8 | uint64_t{p[7]};
}

// The bits of a coded stream of `size` bytes, most significant first, in a 64-bit register.
// Past the end it reads zero bits; the caller checks at the end whether the stream really held
// every bit that was consumed.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) { Refill(); }

  // Whether two refills in a row may load without a bound check: each one reads eight bytes and
  // moves on by at most seven.
  QX_INLINE bool TwoLoadsFit() const { return next_ + 16 <= size_; }

  // Tops the register up to at least 56 valid bits: the next eight bytes are OR-ed in below the
  // valid ones (bits already there are the same stream bits), and only whole bytes are counted.
  QX_INLINE void Refill() { Merge(next_ + 8 <= size_ ? LoadBigEndian64(data_ + next_) : LoadPastTheEnd()); }
  // The same where TwoLoadsFit() held before the group.
  QX_INLINE void RefillInside() { Merge(LoadBigEndian64(data_ + next_)); }

  // The valid bits at the top; at least 56 after a refill, and the bits below them are the
  // stream's next bits too (or zero).
  QX_INLINE uint64_t Bits() const { return bits_; }
  QX_INLINE void Skip(int bits) {
    bits_ <<= bits;
    valid_ -= static_cast<unsigned>(bits);
  }
  bool Overran() const { return next_ * 8 - valid_ > static_cast<uint64_t>(size_) * 8; }

 private:
  QX_INLINE void Merge(uint64_t next) {
    bits_ |= next >> valid_;
    next_ += (63 - valid_) >> 3;
    valid_ |= 56;
  }

  uint64_t LoadPastTheEnd() const {
    uint64_t v = 0;
    for (size_t k = 0; k < 8; ++k) v = v << 8 | (next_ + k < size_ ? data_[next_ + k] : 0);
    return v;
  }

  const uint8_t* data_;
  size_t size_;
  size_t next_ = 0;  // the first byte not yet in the register
  uint64_t bits_ = 0;
  unsigned valid_ = 0;
};

// A match token read from the top of a register whose first bit is the match flag.
struct Match {
  int32_t length;
  int32_t position;
  int bits;    // bits the token takes
  bool valid;  // false for a length prefix too long for a block; then nothing else counts
};

// After the flag, q one-bits and a zero-bit, q bits of the length, then the position in `width`
// bits. The token takes at most 1 + 2 * 15 + 1 + 16 = 48 bits, fewer than a refill guarantees.
QX_INLINE Match ReadMatch(uint64_t bits, int width) {
  // The flag is a one-bit too: the leading ones of the register are q + 1.
  const int prefix = __builtin_clzll(~bits | 1);
  const int q = prefix - 1;
  // The q bits of the length and the position together, at most 15 + 16 bits. For a prefix too
  // long to be valid, the shifts are masked and the sum is unsigned, so that the refused token
  // computes nothing undefined.
  const uint64_t fields = (bits << prefix << 1 >> 1) >> ((63 - q - width) & 63);
  const int32_t position = static_cast<int32_t>(fields & ((uint64_t{1} << width) - 1));
  const auto length =
      static_cast<int32_t>((uint32_t{1} << (q & 31)) + 1 + static_cast<uint32_t>(fields >> width));
  return {length, position, 2 * prefix + width, q <= kMaxLengthPrefix};
}

// Stores the literals at the top of `bits`, which take `literalBits`. The first two are stored
// whether they are there or not (most groups have two literals or fewer, and a branch on the
// number would often be guessed wrong); bytes stored past the literals are overwritten by the
// tokens that follow.
QX_INLINE void StoreLiterals(uint8_t* out, uint64_t bits, int literalBits) {
  out[0] = static_cast<uint8_t>(bits >> 55);
  out[1] = static_cast<uint8_t>(bits >> 46);
  if (__builtin_expect(literalBits <= 2 * kLiteralBits, 1)) return;
  out[2] = static_cast<uint8_t>(bits >> 37);
  out[3] = static_cast<uint8_t>(bits >> 28);
  out[4] = static_cast<uint8_t>(bits >> 19);
  out[5] = static_cast<uint8_t>(bits >> 10);
}

QX_INLINE void Copy8(uint8_t* to, const uint8_t* from) { std::memcpy(to, from, 8); }
QX_INLINE void Copy16(uint8_t* to, const uint8_t* from) { std::memcpy(to, from, 16); }

// out[k] = out[k - distance] for k = 0 .. length - 1, in increasing order, so a source range that
// reaches into the bytes being written repeats them. The caller has checked that the source lies
// in the block, that the match ends inside it and that 16 bytes from `out` are inside it too.
QX_INLINE void CopyMatch(uint8_t* out, int32_t distance, int32_t length) {
  const uint8_t* in = out - distance;
  if (__builtin_expect(distance >= 8, 1)) {
    // Each piece reads only bytes before the piece it writes; bytes written past the match are
    // overwritten by the tokens that follow.
    Copy8(out, in);
    Copy8(out + 8, in + 8);
    if (__builtin_expect(length <= 16, 1)) return;
    int32_t k = 16;
    if (distance >= 16) {
      for (; k + 16 <= length; k += 16) Copy16(out + k, in + k);
    }
    for (; k + 8 <= length; k += 8) Copy8(out + k, in + k);
    // The last piece ends with the match and rewrites bytes already equal to what it writes.
    if (k < length) Copy8(out + length - 8, in + length - 8);
  } else if (distance == 1) {
    std::memset(out, *in, static_cast<size_t>(length));
  } else {
    for (int32_t k = 0; k < length; ++k) out[k] = in[k];
  }
}

// The same copy where the block may end right after the match.
void CopyMatchNearTheEnd(uint8_t* out, int32_t distance, int32_t length) {
  const uint8_t* in = out - distance;
  if (distance >= length) {
    std::memcpy(out, in, static_cast<size_t>(length));
  } else {
    for (int32_t k = 0; k < length; ++k) out[k] = in[k];
  }
}

// Every bit the decoder needs is a local: the bit cursor lives in `reader`, the window is the
// part of `destination` filled so far. The caller has checked the length.
QX_INLINE bool DecodeBlock(uint8_t* destination, int32_t length, const uint8_t* source, size_t stored_size) {
  BitReader reader(source, stored_size);
  int32_t i = 0;
  // Groups of literals and one match, while both buffers have room for a whole group.
  while (__builtin_expect(i <= length - kGroupRoom && reader.TwoLoadsFit(), 1)) {
    reader.RefillInside();
    const int literalBits = __builtin_clzll((reader.Bits() & kLiteralFlags) | kSeventhFlag);
    StoreLiterals(destination + i, reader.Bits(), literalBits);
    i += literalBits / kLiteralBits;
    reader.Skip(literalBits);
    if (__builtin_expect(literalBits == kLiteralBits * kLiteralsPerGroup, 0)) continue;

    reader.RefillInside();
    const Match match = ReadMatch(reader.Bits(), PositionWidth(i));
    if (!match.valid || match.position >= i || match.length > length - i) return false;
    reader.Skip(match.bits);
    CopyMatch(destination + i, i - match.position, match.length);
    i += match.length;
  }
  // One token at a time up to the end of the block.
  while (i < length) {
    reader.Refill();
    const uint64_t bits = reader.Bits();
    if ((bits >> 63) == 0) {
      destination[i++] = static_cast<uint8_t>(bits >> 55);
      reader.Skip(kLiteralBits);
      continue;
    }
    const Match match = ReadMatch(bits, PositionWidth(i));
    if (!match.valid || match.position >= i || match.length > length - i) return false;
    reader.Skip(match.bits);
    CopyMatchNearTheEnd(destination + i, i - match.position, match.length);
    i += match.length;
  }
  return !reader.Overran();
}

#if defined(__x86_64__) || defined(__i386__)
// The same loop built for processors with BMI2 and LZCNT (most x86 processors made since 2013):
// shifts that take their count in any register and a count of leading zeros in one instruction;
// 3 to 4 % faster on executables.
[[gnu::target("bmi2,lzcnt")]] bool DecodeWithBitInstructions(uint8_t* destination, int32_t length,
                                                             const uint8_t* source, size_t stored_size) {
  return DecodeBlock(destination, length, source, stored_size);
}

bool ProcessorHasBitInstructions() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  const bool bmi2 = (ebx & bit_BMI2) != 0;
  if (!__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx)) return false;
  const bool lzcnt = (ecx & bit_LZCNT) != 0;
  return bmi2 && lzcnt;
}
#endif

}  // namespace

bool Lz77DecompressPortable(uint8_t* destination, int32_t length, const uint8_t* source, size_t stored_size) {
  if (length > kMaxBlockSize || length < 0) return false;
  return DecodeBlock(destination, length, source, stored_size);
}

bool Lz77Decompress(uint8_t* destination, int32_t length, const uint8_t* source, size_t stored_size) {
  if (length > kMaxBlockSize || length < 0) return false;
#if defined(__x86_64__) || defined(__i386__)
  static const bool hasBitInstructions = ProcessorHasBitInstructions();
  if (hasBitInstructions) return DecodeWithBitInstructions(destination, length, source, stored_size);
#endif
  return DecodeBlock(destination, length, source, stored_size);
}

}  // namespace qx
