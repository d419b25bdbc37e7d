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
// - The register has the machine's width: on 32-bit processors a 64-bit one would cost two
//   instructions for every shift, so there it holds 24 bits after a refill, two literals or a
//   match of up to 16 bytes, and a longer match takes three refills.
#include "codec/lz77_decode.h"

#include <cstring>
#include <type_traits>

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

QX_INLINE uint64_t LoadBigEndian(const uint8_t* p, uint64_t /*width*/) {
  return uint64_t{p[0]} << 56 | uint64_t{p[1]} << 48 | uint64_t{p[2]} << 40 | uint64_t{p[3]} << 32 |
         uint64_t{p[4]} << 24 | uint64_t{p[5]} << 16 | uint64_t{p[6]} << 8 | uint64_t{p[7]};
}
QX_INLINE uint32_t LoadBigEndian(const uint8_t* p, uint32_t /*width*/) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

QX_INLINE int CountLeadingZeros(uint64_t v) { return __builtin_clzll(v); }
QX_INLINE int CountLeadingZeros(uint32_t v) { return __builtin_clz(v); }

// The bits of a coded stream of `size` bytes, most significant first, in a register of `Word`
// (64 bits, or 32 on processors whose registers are 32 bits wide, where every 64-bit shift would
// cost two instructions). Past the end it reads zero bits; the caller checks at the end whether
// the stream really held every bit that was consumed.
template <typename Word>
class BitReader {
 public:
  static constexpr int kWordBits = 8 * sizeof(Word);
  // Valid bits after a refill: all but at most seven of the register.
  static constexpr int kRefilledBits = kWordBits - 8;

  BitReader(const uint8_t* data, size_t size) : data_(data), next_(data), end_(data + size) { Refill(); }

  // Whether the refills of one group (up to four, each reading a register's bytes and moving on
  // by fewer) may load without a bound check.
  QX_INLINE bool GroupLoadsFit() const { return end_ - next_ >= 16; }

  // Tops the register up to at least kRefilledBits valid bits: the next bytes are OR-ed in below
  // the valid ones (bits already there are the same stream bits), and only whole bytes are
  // counted.
  QX_INLINE void Refill() {
    if (__builtin_expect(end_ - next_ >= static_cast<std::ptrdiff_t>(sizeof(Word)), 1)) {
      Merge(LoadBigEndian(next_, Word{}));
    } else {
      MergePastTheEnd();
    }
  }
  // The same where GroupLoadsFit() held before the group.
  QX_INLINE void RefillInside() { Merge(LoadBigEndian(next_, Word{})); }
  template <bool kInside>
  QX_INLINE void RefillIn() {
    if (kInside) {
      RefillInside();
    } else {
      Refill();
    }
  }

  // The valid bits at the top; at least kRefilledBits after a refill, and the bits below them are
  // the stream's next bits too (or zero).
  QX_INLINE Word Bits() const { return bits_; }
  QX_INLINE void Skip(int bits) {
    bits_ <<= bits;
    valid_ -= static_cast<unsigned>(bits);
  }
  bool Overran() const {
    const uint64_t consumedBits = (static_cast<uint64_t>(next_ - data_) + pastTheEnd_) * 8 - valid_;
    return consumedBits > static_cast<uint64_t>(end_ - data_) * 8;
  }

 private:
  QX_INLINE void Merge(Word next) {
    bits_ |= next >> valid_;
    next_ += (kWordBits - 1 - valid_) >> 3;
    valid_ |= kRefilledBits;
  }

  // Merge() near the end: the bytes left, then zero bytes, which move the cursor no further than
  // the end and are counted apart.
  void MergePastTheEnd() {
    Word next = 0;
    const std::ptrdiff_t left = end_ - next_;
    for (std::ptrdiff_t k = 0; k < static_cast<std::ptrdiff_t>(sizeof(Word)); ++k)
      next = static_cast<Word>(next << 8 | (k < left ? next_[k] : 0));
    bits_ |= next >> valid_;
    const std::ptrdiff_t bytes = (kWordBits - 1 - valid_) >> 3;
    const std::ptrdiff_t inside = bytes < left ? bytes : left;
    next_ += inside;
    pastTheEnd_ += static_cast<uint64_t>(bytes - inside);
    valid_ |= kRefilledBits;
  }

  const uint8_t* data_;
  const uint8_t* next_;  // the first byte not yet in the register
  const uint8_t* end_;
  uint64_t pastTheEnd_ = 0;  // zero bytes taken in after the end
  Word bits_ = 0;
  unsigned valid_ = 0;
};

// A group is the literals in front of a match, as many as a refill holds with the flag of the
// token after them: six in a 64-bit register, two in a 32-bit one.
template <typename Word>
struct Group {
  static constexpr int kWordBits = BitReader<Word>::kWordBits;
  static constexpr int kLiterals = (BitReader<Word>::kRefilledBits - 1) / kLiteralBits;
  static constexpr int kLiteralsBits = kLiterals * kLiteralBits;
  // The flag bits of kLiterals literals in a row, at bits 63, 54, ... (31, 22) of the register.
  static constexpr Word LiteralFlags() {
    Word flags = 0;
    for (int k = 0; k < kLiterals; ++k) flags |= Word{1} << (kWordBits - 1 - k * kLiteralBits);
    return flags;
  }
  static constexpr Word kLiteralFlags = LiteralFlags();
  // The flag of the token after them, which ends the count of leading zeros at kLiterals.
  static constexpr Word kNextFlag = Word{1} << (kWordBits - 1 - kLiteralsBits);
  // Room a group needs in the block: its literals, then a short match copied in two 8-byte pieces.
  static constexpr int32_t kRoom = kLiterals + 16;
};
static_assert(Group<uint64_t>::kLiteralFlags == 0x8040201008040000 && Group<uint64_t>::kLiterals == 6);
static_assert(Group<uint32_t>::kLiteralFlags == 0x80400000 && Group<uint32_t>::kLiterals == 2);

// A match token read from the top of a register whose first bit is the match flag.
struct Match {
  int32_t length;
  int32_t position;
  int bits;    // bits of the token still to skip once it is checked
  bool valid;  // false for a length prefix too long for a block; then nothing else counts
};

// After the flag, q one-bits and a zero-bit, q bits of the length, then the position in `width`
// bits. The token takes at most 1 + 2 * 15 + 1 + 16 = 48 bits, fewer than a 64-bit refill
// guarantees.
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

// Reads a match token at the top of the register, refilled just before; the caller skips
// `bits` once the match is checked. `kInside`: GroupLoadsFit() held before the group.
template <bool kInside>
QX_INLINE Match TakeMatch(BitReader<uint64_t>& reader, int width) {
  return ReadMatch(reader.Bits(), width);
}

// The top `count` bits of a 32-bit register, 0 to 31 of them.
QX_INLINE uint32_t TopBits(uint32_t bits, int count) { return bits >> 1 >> (31 - count); }

// The same in a 32-bit register, which holds 24 bits after a refill: enough for a whole match of
// up to 16 bytes at any position (q <= 3: 2 * 4 + 16 bits); a longer one takes three refills, for
// the prefix, the length bits and the position. This one moves past the token itself.
template <bool kInside>
QX_INLINE Match TakeMatch(BitReader<uint32_t>& reader, int width) {
  const uint32_t bits = reader.Bits();
  // The flag is a one-bit too: the leading ones of the register are q + 1. The 24 valid bits
  // tell a prefix too long for a block (17 one-bits or more) from any valid one.
  const int prefix = __builtin_clz(~bits | 1);
  const int q = prefix - 1;
  if (__builtin_expect(2 * prefix + width <= BitReader<uint32_t>::kRefilledBits, 1)) {
    // The separating zero-bit, the q bits of the length and the position: at most 23 bits.
    const uint32_t fields = (bits << prefix) >> (31 - q - width);
    const auto position = static_cast<int32_t>(fields & ((uint32_t{1} << width) - 1));
    const auto length = static_cast<int32_t>((uint32_t{1} << q) + 1 + (fields >> width));
    reader.Skip(2 * prefix + width);
    return {length, position, 0, true};
  }
  if (q > kMaxLengthPrefix) return {0, 0, 0, false};
  reader.Skip(prefix + 1);
  reader.template RefillIn<kInside>();
  const auto length = static_cast<int32_t>((uint32_t{1} << q) + 1 + TopBits(reader.Bits(), q));
  reader.Skip(q);
  reader.template RefillIn<kInside>();
  const auto position = static_cast<int32_t>(TopBits(reader.Bits(), width));
  reader.Skip(width);
  return {length, position, 0, true};
}

// The number of literals in `literalBits`, a multiple of 9 up to 54: a multiply and a shift,
// where a division by 9 would take a widening multiply and two more registers.
QX_INLINE constexpr int32_t LiteralsIn(int literalBits) { return (literalBits * 57) >> 9; }
constexpr bool LiteralsInIsExact() {
  for (int n = 0; n <= 6; ++n)
    if (LiteralsIn(n * kLiteralBits) != n) return false;
  return true;
}
static_assert(LiteralsInIsExact());

// Stores the literals at the top of `bits`, which take `literalBits`. The first two are stored
// whether they are there or not (most groups have two literals or fewer, and a branch on the
// number would often be guessed wrong); bytes stored past the literals are overwritten by the
// tokens that follow.
template <typename Word>
QX_INLINE void StoreLiterals(uint8_t* out, Word bits, int literalBits) {
  constexpr int kTop = BitReader<Word>::kWordBits - kLiteralBits;
  out[0] = static_cast<uint8_t>(bits >> kTop);
  out[1] = static_cast<uint8_t>(bits >> (kTop - kLiteralBits));
  if constexpr (Group<Word>::kLiterals > 2) {
    if (__builtin_expect(literalBits <= 2 * kLiteralBits, 1)) return;
    static_assert(Group<Word>::kLiterals == 6);
    out[2] = static_cast<uint8_t>(bits >> (kTop - 2 * kLiteralBits));
    out[3] = static_cast<uint8_t>(bits >> (kTop - 3 * kLiteralBits));
    out[4] = static_cast<uint8_t>(bits >> (kTop - 4 * kLiteralBits));
    out[5] = static_cast<uint8_t>(bits >> (kTop - 5 * kLiteralBits));
  }
}

QX_INLINE void Copy8(uint8_t* to, const uint8_t* from) { std::memcpy(to, from, 8); }
QX_INLINE void Copy16(uint8_t* to, const uint8_t* from) { std::memcpy(to, from, 16); }

// out[k] = out[k - distance] for k = 0 .. length - 1, in increasing order, so a source range that
// reaches into the bytes being written repeats them. The caller has checked that the source lies
// in the block, that the match ends inside it and that 16 bytes from `out` are inside it too.
// The bytes of a match from 16 on, at a distance of 8 or more.
QX_INLINE void CopyMatchFrom16(uint8_t* out, const uint8_t* in, int32_t distance, int32_t length) {
  int32_t k = 16;
  if (distance >= 16) {
    for (; k + 16 <= length; k += 16) Copy16(out + k, in + k);
  }
  for (; k + 8 <= length; k += 8) Copy8(out + k, in + k);
  // The last piece ends with the match and rewrites bytes already equal to what it writes.
  if (k < length) Copy8(out + length - 8, in + length - 8);
}

// A match at a distance below 8, where pieces of 8 would read bytes not written yet.
QX_INLINE void CopyShortDistance(uint8_t* out, const uint8_t* in, int32_t distance, int32_t length) {
  if (distance == 1) {
    std::memset(out, *in, static_cast<size_t>(length));
  } else {
    for (int32_t k = 0; k < length; ++k) out[k] = in[k];
  }
}

// Out of the loop where registers are few (32-bit x86): the loops of the rare long or close
// matches would otherwise take the registers that the bit reader keeps between tokens.
[[gnu::noinline]] void CopyMatchFrom16OutOfLine(uint8_t* out, const uint8_t* in, int32_t distance,
                                                int32_t length) {
  CopyMatchFrom16(out, in, distance, length);
}
[[gnu::noinline]] void CopyShortDistanceOutOfLine(uint8_t* out, const uint8_t* in, int32_t distance,
                                                  int32_t length) {
  CopyShortDistance(out, in, distance, length);
}

template <bool kOutOfLine>
QX_INLINE void CopyMatch(uint8_t* out, int32_t distance, int32_t length) {
  const uint8_t* in = out - distance;
  if (__builtin_expect(distance >= 8, 1)) {
    // Each piece reads only bytes before the piece it writes; bytes written past the match are
    // overwritten by the tokens that follow.
    Copy8(out, in);
    Copy8(out + 8, in + 8);
    if (__builtin_expect(length <= 16, 1)) return;
    if (kOutOfLine) {
      CopyMatchFrom16OutOfLine(out, in, distance, length);
    } else {
      CopyMatchFrom16(out, in, distance, length);
    }
  } else if (kOutOfLine) {
    CopyShortDistanceOutOfLine(out, in, distance, length);
  } else {
    CopyShortDistance(out, in, distance, length);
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
template <typename Word>
QX_INLINE bool DecodeBlock(uint8_t* destination, int32_t length, const uint8_t* source, size_t stored_size) {
  using G = Group<Word>;
  BitReader<Word> reader(source, stored_size);
  int32_t i = 0;
  // Groups of literals and one match, while both buffers have room for a whole group.
  while (__builtin_expect(i <= length - G::kRoom && reader.GroupLoadsFit(), 1)) {
    reader.RefillInside();
    const int literalBits =
        CountLeadingZeros(static_cast<Word>((reader.Bits() & G::kLiteralFlags) | G::kNextFlag));
    StoreLiterals(destination + i, reader.Bits(), literalBits);
    i += LiteralsIn(literalBits);
    reader.Skip(literalBits);
    if (__builtin_expect(literalBits == G::kLiteralsBits, 0)) continue;

    reader.RefillInside();
    const Match match = TakeMatch<true>(reader, PositionWidth(i));
    if (!match.valid || match.position >= i || match.length > length - i) return false;
    reader.Skip(match.bits);
    CopyMatch<sizeof(Word) < 8>(destination + i, i - match.position, match.length);
    i += match.length;
  }
  // One token at a time up to the end of the block.
  while (i < length) {
    reader.Refill();
    const Word bits = reader.Bits();
    if ((bits >> (BitReader<Word>::kWordBits - 1)) == 0) {
      destination[i++] = static_cast<uint8_t>(bits >> (BitReader<Word>::kWordBits - kLiteralBits));
      reader.Skip(kLiteralBits);
      continue;
    }
    const Match match = TakeMatch<false>(reader, PositionWidth(i));
    if (!match.valid || match.position >= i || match.length > length - i) return false;
    reader.Skip(match.bits);
    CopyMatchNearTheEnd(destination + i, i - match.position, match.length);
    i += match.length;
  }
  return !reader.Overran();
}

// The register of the machine's own width.
using NativeWord = std::conditional_t<sizeof(void*) >= 8, uint64_t, uint32_t>;

#if defined(__x86_64__) || defined(__i386__)
// The same loop built for processors with BMI2 and LZCNT (most x86 processors made since 2013):
// shifts that take their count in any register and a count of leading zeros in one instruction;
// 3 to 4 % faster on executables.
[[gnu::target("bmi2,lzcnt")]] bool DecodeWithBitInstructions(uint8_t* destination, int32_t length,
                                                             const uint8_t* source, size_t stored_size) {
  return DecodeBlock<NativeWord>(destination, length, source, stored_size);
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
  return DecodeBlock<NativeWord>(destination, length, source, stored_size);
}

bool Lz77DecompressWith32BitRegister(uint8_t* destination, int32_t length, const uint8_t* source,
                                     size_t stored_size) {
  if (length > kMaxBlockSize || length < 0) return false;
  return DecodeBlock<uint32_t>(destination, length, source, stored_size);
}

bool Lz77Decompress(uint8_t* destination, int32_t length, const uint8_t* source, size_t stored_size) {
  if (length > kMaxBlockSize || length < 0) return false;
#if defined(__x86_64__) || defined(__i386__)
  static const bool hasBitInstructions = ProcessorHasBitInstructions();
  if (hasBitInstructions) return DecodeWithBitInstructions(destination, length, source, stored_size);
#endif
  return Lz77DecompressPortable(destination, length, source, stored_size);
}

}  // namespace qx
