/*
 * Checks the LZ77 encoder and the builds of its decoder against hand-written streams, a reference
 * model and each other. Inputs run through Encode, which gives the encoder a cleared destination,
 * and the resulting streams go through Decode, which surrounds the output with guard bytes. Where
 * the decoder must face streams the encoder would not produce, StreamBuilder assembles them bit by
 * bit and RandomValidStream strings random tokens together. A token is a 0 bit and eight literal
 * bits, or a 1 bit, a match length and a position counted from the start of the block. The last
 * tests reuse one workspace across blocks and run several threads at once, comparing with results
 * from fresh or serial runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codec/lz77_bits.h"
#include "codec/lz77_decode.h"
#include "codec/lz77_encode.h"
#include "reference_lz77.h"
#include "test_inputs.h"

namespace qx {
namespace {

using testing::Bytes;
using testing::RandomBytes;
using testing::Repeat;

// Compress into a destination of exactly the documented room, cleared beforehand; the coded
// stream, empty when it returns 0.
std::vector<uint8_t> Encode(Lz77EncoderWorkspace& workspace, const std::vector<uint8_t>& input) {
  // The zero fill matters: the encoder leaves the unused bits of its last byte alone, so on any
  // other background two equal streams could differ in their padding and the byte comparisons
  // would fail.
  std::vector<uint8_t> out(input.size() + kLz77DestinationSlack, 0);
  const int32_t size = Lz77Compress(input.data(), static_cast<int32_t>(input.size()), out.data(), workspace);
  EXPECT_GE(size, 0);
  // A negative result has already failed the expectation above; clamping it to 0 keeps the
  // conversion to size_t from asking for a huge vector.
  out.resize(static_cast<size_t>(std::max(size, 0)));
  return out;
}

using Decoder = bool (*)(uint8_t*, int32_t, const uint8_t*, size_t);

// Every build of the decoder: the one in use, the one for any processor of the architecture
// (which this machine may not use otherwise) and the one with a 32-bit bit register, which
// 32-bit programs use, checked here on 64-bit machines too.
struct NamedDecoder {
  const char* name;
  Decoder decode;
};
// Tests that loop over this table hold each build to the same verdicts and bytes, so a new build
// is covered by adding a row.
const NamedDecoder kDecoders[] = {
    {"in use", Lz77Decompress},
    {"portable", Lz77DecompressPortable},
    {"32-bit register", Lz77DecompressWith32BitRegister},
};

// Decodes `length` bytes into a buffer with guard bytes before and behind it and checks they stay
// intact.
bool Decode(const std::vector<uint8_t>& stream, size_t length, std::vector<uint8_t>* out,
            Decoder decoder = Lz77Decompress) {
  constexpr size_t kGuard = 64;
  // The decoder is handed a pointer 64 bytes into this buffer, so a stray write of up to 64 bytes
  // on either side lands in memory the test owns and shows as a changed 0xA5.
  std::vector<uint8_t> buffer(kGuard + length + kGuard, 0xA5);
  // The stream gets an exact-size heap copy so a read past its end is caught by sanitizers.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[std::max<size_t>(stream.size(), 1)]);
  // The allocation has at least one byte so that an empty stream still has a valid pointer, while
  // the size passed on stays 0. The copy is skipped then because data() of an empty vector may be
  // null.
  if (!stream.empty()) std::memcpy(exact.get(), stream.data(), stream.size());
  const bool ok = decoder(buffer.data() + kGuard, static_cast<int32_t>(length), exact.get(), stream.size());
  for (size_t k = 0; k < kGuard; ++k) EXPECT_EQ(buffer[k], 0xA5) << "written before the block at " << k;
  for (size_t k = kGuard + length; k < buffer.size(); ++k)
    EXPECT_EQ(buffer[k], 0xA5) << "written past the block at " << k - kGuard;
  // Copied out even when the decoder refuses, so after a failure the caller sees whatever was
  // written before it stopped, with 0xA5 in the rest.
  out->assign(buffer.begin() + kGuard, buffer.begin() + static_cast<std::ptrdiff_t>(kGuard + length));
  return ok;
}

TEST(Lz77WorkedExamples, CodeByteForByte) {
  struct Case {
    std::string name;
    std::vector<uint8_t> input;
    std::vector<uint8_t> coded;
  };
  // 65,536 zero bytes: two literals, then matches of 2, 4, ..., 32,768 at position 0.
  std::vector<uint8_t> zeros(65536, 0);
  // "aaaa" is two literals of 9 bits, then 1, 0 and a one-bit position 0 for a match of 2: 21
  // bits, 3 bytes. "ab" eight times has matches of 2, 4 and 8 at position 0 after its two
  // literals, taking 3, 6 and 9 bits: 36 bits, 5 bytes. The last match reads 1, 11, 0, 11, 000.
  const Case cases[] = {
      {"four a", Bytes({0x61, 0x61, 0x61, 0x61}), Bytes({0x30, 0x98, 0x60})},
      {"ab eight times", Repeat(Bytes({0x61, 0x62}), 8), Bytes({0x30, 0x98, 0xA6, 0x9D, 0x80})},
  };
  Lz77EncoderWorkspace workspace;
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(workspace, c.input), c.coded) << c.name;
    std::vector<uint8_t> decoded;
    EXPECT_TRUE(Decode(c.coded, c.input.size(), &decoded)) << c.name;
    EXPECT_EQ(decoded, c.input) << c.name;
  }

  const std::vector<uint8_t> coded = Encode(workspace, zeros);
  // Two literals take 18 bits and the match of 2^k takes 3k bits, for k from 1 to 15. That is 18 +
  // 360 = 378 bits, which round up to 48 bytes.
  ASSERT_EQ(coded.size(), 48u);
  testing::ReferenceEncoder reference;
  EXPECT_EQ(coded, reference.Encode(zeros));
  std::vector<uint8_t> decoded;
  EXPECT_TRUE(Decode(coded, zeros.size(), &decoded));
  EXPECT_EQ(decoded, zeros);
}

TEST(Lz77WorkedExamples, ZeroBlockIsLiteralsThenDoublingMatchesAtZero) {
  // Build the expected stream by hand: literal 0, literal 0, then a match of 2^k at 0 for
  // k = 1 .. 15 with the window 2^k.
  std::vector<uint8_t> expected(48, 0);
  size_t bit = 0;
  // Writes the low `count` bits of `value`, highest first, filling each byte from its top bit. It
  // only sets ones, so it relies on the vector starting as zeros; a count of 0 writes nothing.
  auto put = [&](uint32_t value, int count) {
    for (int k = count - 1; k >= 0; --k, ++bit) {
      if ((value >> k) & 1) expected[bit / 8] = static_cast<uint8_t>(expected[bit / 8] | (0x80 >> (bit % 8)));
    }
  };
  put(0, 9);
  put(0, 9);
  for (int k = 1; k <= 15; ++k) {
    const uint32_t n = (1u << k) - 1;  // length 2^k
    // q is the position of the highest set bit of n, the length less one. For k = 3 the length is
    // 8, n is 7 and q is 2, so the puts below write 1, 11, 0, 11 and then 000. n must not be 0,
    // for which __builtin_clz is undefined; k starts at 1, so the smallest n is 1.
    const int q = 31 - __builtin_clz(n);
    put(1, 1);
    put((1u << q) - 1, q);
    put(0, 1);
    put(n - (1u << q), q);
    put(0, k);  // position 0 in w bits, window 2^k
  }
  ASSERT_EQ((bit + 7) / 8, 48u);
  Lz77EncoderWorkspace workspace;
  EXPECT_EQ(Encode(workspace, std::vector<uint8_t>(65536, 0)), expected);
}

TEST(Lz77Compress, GivesUpOnShortOrIncompressibleInput) {
  Lz77EncoderWorkspace workspace;
  // Each input costs at least as many bytes coded as raw. The two sevens, for instance, need 18
  // bits as literals, which is 3 bytes against 2, so the encoder answers 0.
  const std::vector<std::vector<uint8_t>> inputs = {
      {}, Bytes({1}), Bytes({7, 7}), Bytes({1, 2, 3}), RandomBytes(65536, 1), RandomBytes(1000, 2)};
  for (const auto& input : inputs) {
    std::vector<uint8_t> out(input.size() + 6, 0);
    EXPECT_EQ(Lz77Compress(input.data(), static_cast<int32_t>(input.size()), out.data(), workspace), 0)
        << "size " << input.size();
  }
}

TEST(Lz77Limits, LengthOver65536OrNegativeIsRefusedWithNothingWritten) {
  Lz77EncoderWorkspace workspace;
  std::vector<uint8_t> source(65537, 0);
  std::vector<uint8_t> out(65537 + 6, 0x5A);
  const std::vector<uint8_t> stream(100, 0);
  // The source holds 65,537 bytes, so a length of 1 << 20 would run far past it unless the refusal
  // comes before any read. The output buffer is shared by all the lengths and both calls, which is
  // why it is examined after each call.
  for (const int32_t length : {65537, 1 << 20, -1, -65536}) {
    EXPECT_EQ(Lz77Compress(source.data(), length, out.data(), workspace), -1) << length;
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0x5A; })) << length;
    EXPECT_FALSE(Lz77Decompress(out.data(), length, stream.data(), stream.size())) << length;
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0x5A; })) << length;
  }
}

TEST(Lz77Compress, LeavesUnwrittenBitsOfTheLastByteAsTheyWere) {
  Lz77EncoderWorkspace workspace;
  const std::vector<uint8_t> input = Bytes({0x61, 0x61, 0x61, 0x61});
  // Encode clears its destination and would hide this behaviour, so the encoder is called directly
  // on a background of ones.
  std::vector<uint8_t> out(10, 0xFF);
  ASSERT_EQ(Lz77Compress(input.data(), 4, out.data(), workspace), 3);
  // 21 bits written: the last 3 bits of byte 2 and every later byte keep their ones.
  EXPECT_EQ(out, Bytes({0x30, 0x98, 0x67, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(Lz77RoundTrip, DecodesWhatItCodes) {
  struct Case {
    std::string name;
    std::vector<uint8_t> input;
  };
  std::vector<uint8_t> executable = testing::SomeExecutable();
  // The slices below reach up to byte 105,536, so a smaller executable has to stop the test here
  // before the iterators are formed.
  ASSERT_GT(executable.size(), 65536u * 2);
  const std::vector<Case> cases = {
      {"empty", {}},
      {"one byte", Bytes({9})},
      {"two bytes", Bytes({9, 9})},
      {"three bytes", Bytes({9, 9, 9})},
      {"run", std::vector<uint8_t>(5000, 0xCC)},
      {"runs and noise", testing::RunsAndNoise(30000, 3)},
      {"random", RandomBytes(20000, 4)},
      {"two-letter random", RandomBytes(65536, 5, 2)},
      {"text", testing::Text(40000)},
      {"executable head", std::vector<uint8_t>(executable.begin(), executable.begin() + 65536)},
      {"executable middle",
       std::vector<uint8_t>(executable.begin() + 65536, executable.begin() + 65536 + 40000)},
      {"exactly 65,536 bytes", testing::Text(65536, 11)},
  };
  Lz77EncoderWorkspace workspace;
  for (const Case& c : cases) {
    const std::vector<uint8_t> coded = Encode(workspace, c.input);
    if (coded.empty()) continue;  // stored raw in a package
    EXPECT_LT(coded.size(), c.input.size()) << c.name;
    std::vector<uint8_t> decoded;
    EXPECT_TRUE(Decode(coded, c.input.size(), &decoded)) << c.name;
    EXPECT_EQ(decoded, c.input) << c.name;
  }
}

TEST(Lz77Compress, MatchesTheReferenceModelBitForBit) {
  std::vector<std::vector<uint8_t>> inputs;
  for (uint32_t seed = 0; seed < 40; ++seed) {
    // The sizes go from 3 to 1,446 and the alphabets below from 2 to 6 letters. Small alphabets
    // make many candidates of equal length, where a different choice between them would show in
    // the stream.
    const size_t size = 3 + seed * 37 % 3000;
    inputs.push_back(RandomBytes(size, seed, 2 + static_cast<int>(seed % 5)));
    inputs.push_back(testing::RunsAndNoise(size * 3, seed));
  }
  inputs.push_back(testing::Text(65536));
  inputs.push_back(testing::RunsAndNoise(65536, 99));
  inputs.push_back(RandomBytes(65536, 98, 3));
  inputs.push_back(Repeat(Bytes({1, 2, 3, 1, 2, 1}), 10000));
  // Short periods: each older candidate is longer than the newer ones.
  inputs.push_back(Repeat(Bytes({0x61, 0x62}), 32768));
  std::vector<uint8_t> periodic = Repeat(Bytes({5, 0, 5, 1, 0}), 13000);
  // 4,099 leaves 4 when divided by 5, so successive changes fall on different places in the
  // five-byte period and cut the long matches at varying phases.
  for (size_t k = 700; k < periodic.size(); k += 4099) periodic[k] = 9;
  inputs.push_back(periodic);
  inputs.push_back(std::vector<uint8_t>(65535, 0));
  inputs.push_back(std::vector<uint8_t>(3, 0));
  const std::vector<uint8_t> executable = testing::SomeExecutable();
  // Takes at most six whole blocks; a tail shorter than 65,536 bytes is left out, so the end
  // iterator stays within the executable.
  for (size_t start = 0; start + 65536 <= executable.size() && start < 65536 * 6; start += 65536) {
    inputs.emplace_back(executable.begin() + static_cast<std::ptrdiff_t>(start),
                        executable.begin() + static_cast<std::ptrdiff_t>(start + 65536));
  }

  Lz77EncoderWorkspace workspace;
  testing::ReferenceEncoder reference;
  for (size_t k = 0; k < inputs.size(); ++k) {
    ASSERT_EQ(Encode(workspace, inputs[k]), reference.Encode(inputs[k]))
        << "input " << k << ", size " << inputs[k].size();
  }
}

// Streams built bit by bit, for the decoder's checks.
class StreamBuilder {
 public:
  StreamBuilder& Literal(uint8_t byte) { return Bits(0, 1).Bits(byte, 8); }
  // The length is coded as n = length - 1: q ones, a zero, then the q bits of n below its highest
  // one. Length 5 gives n = 4 and q = 2, so the bits are 1, 11, 0, 00. The length must be at least
  // 2, since n = 0 has no highest bit. The caller gives the width and nothing checks the position,
  // which lets tests build matches a decoder must refuse.
  StreamBuilder& Match(uint32_t length, uint32_t position, int width) {
    const uint32_t n = length - 1;
    const int q = 31 - __builtin_clz(n);
    Bits(1, 1).Bits((1u << q) - 1, q).Bits(0, 1).Bits(n - (1u << q), q);
    return Bits(position, width);
  }
  StreamBuilder& Bits(uint32_t value, int count) {
    for (int k = count - 1; k >= 0; --k, ++bit_) {
      // A byte is added only when its first bit is due, so the stream has no spare byte at the end
      // and the unused bits of its last byte are zeros.
      if (bit_ / 8 >= bytes_.size()) bytes_.push_back(0);
      if ((value >> k) & 1) bytes_[bit_ / 8] = static_cast<uint8_t>(bytes_[bit_ / 8] | (0x80 >> (bit_ % 8)));
    }
    return *this;
  }
  std::vector<uint8_t> bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t bit_ = 0;
};

TEST(Lz77Decompress, RejectsMalformedStreams) {
  struct Case {
    std::string name;
    std::vector<uint8_t> stream;
    size_t length;
  };
  // Each stream breaks one rule. After three literals a position takes two bits, which can hold 3
  // although only 0 to 2 are decoded. A match of 3 after two literals would make 5 bytes of a
  // 4-byte block. No match in a block of 65,536 bytes needs more than 15 ones in its length
  // prefix, so 16 must be refused.
  const std::vector<Case> cases = {
      {"match while the window is empty", StreamBuilder().Match(2, 0, 0).bytes(), 2},
      {"match past the block", StreamBuilder().Literal(1).Literal(2).Match(3, 0, 1).bytes(), 4},
      {"position equal to the window",
       StreamBuilder().Literal(1).Literal(2).Literal(3).Match(2, 3, 2).bytes(), 5},
      {"position above the window",
       StreamBuilder().Literal(1).Literal(2).Literal(3).Literal(4).Literal(5).Match(2, 6, 3).bytes(), 8},
      {"length prefix of 16 ones",
       StreamBuilder().Literal(1).Literal(2).Bits(1, 1).Bits(0xFFFF, 16).Bits(0, 24).bytes(), 65536},
      {"length prefix of 30 ones and 30 length bits, in a stream long enough for the group loop",
       StreamBuilder()
           .Literal(1)
           .Literal(2)
           .Bits(1, 1)
           .Bits(0x3FFFFFFF, 30)
           .Bits(0, 1)
           .Bits(0x3FFFFFFF, 30)
           .Bits(0, 16)
           .Bits(0, 32)
           .Bits(0, 32)
           .Bits(0, 32)
           .bytes(),
       65536},
      {"stream ends inside a literal", StreamBuilder().Literal(1).Bits(0, 1).Bits(3, 4).bytes(), 2},
      {"stream ends before the block is full", StreamBuilder().Literal(1).Literal(2).bytes(), 3},
      {"empty stream for a non-empty block", {}, 1},
  };
  for (const NamedDecoder& decoder : kDecoders) {
    for (const Case& c : cases) {
      std::vector<uint8_t> out;
      EXPECT_FALSE(Decode(c.stream, c.length, &out, decoder.decode)) << c.name << ", " << decoder.name;
    }
    // The same shapes, well formed, do decode.
    std::vector<uint8_t> out;
    // This match starts at the last decoded byte and overlaps its own output: it copies the 2 from
    // position 1, then the 2 it has just written.
    EXPECT_TRUE(
        Decode(StreamBuilder().Literal(1).Literal(2).Match(2, 1, 1).bytes(), 4, &out, decoder.decode));
    EXPECT_EQ(out, Bytes({1, 2, 2, 2})) << decoder.name;
    // With one byte decoded only position 0 exists, so the position takes no bits and the match
    // repeats that byte five times.
    EXPECT_TRUE(Decode(StreamBuilder().Literal(1).Match(5, 0, 0).bytes(), 6, &out, decoder.decode));
    EXPECT_EQ(out, Bytes({1, 1, 1, 1, 1, 1})) << decoder.name;
  }
}

TEST(Lz77Decompress, RejectsEveryTruncationOfACodedBlock) {
  Lz77EncoderWorkspace workspace;
  for (const auto& input :
       {testing::Text(65536), testing::RunsAndNoise(5000, 8), Repeat(Bytes({0x61, 0x62}), 8)}) {
    const std::vector<uint8_t> coded = Encode(workspace, input);
    ASSERT_FALSE(coded.empty());
    // Every cut; for long streams every cut near either end and a sample in between.
    for (size_t cut = 0; cut < coded.size(); cut += (cut < 200 || cut + 200 > coded.size()) ? 1 : 97) {
      // A cut of even one byte removes at least one bit of the last token, so no shorter stream
      // may pass. The 36-bit stream of "ab" eight times loses four bits when cut to 4 bytes, and
      // the decoder must refuse instead of making up the missing bits.
      const std::vector<uint8_t> truncated(coded.begin(), coded.begin() + static_cast<std::ptrdiff_t>(cut));
      for (const NamedDecoder& decoder : kDecoders) {
        std::vector<uint8_t> out;
        EXPECT_FALSE(Decode(truncated, input.size(), &out, decoder.decode))
            << "cut at " << cut << " of " << coded.size() << ", " << decoder.name;
      }
    }
  }
}

TEST(Lz77Decompress, StaysInsideItsBuffersOnRandomStreams) {
  for (uint32_t seed = 0; seed < 300; ++seed) {
    // Streams are 0 to 96 bytes long and blocks 1 to 2,000. Whether the decoder accepts is ignored
    // here, because random bits may happen to form a valid stream; only the memory it touches
    // counts.
    const std::vector<uint8_t> stream = RandomBytes(seed % 97, seed);
    std::vector<uint8_t> out;
    for (const NamedDecoder& decoder : kDecoders)
      Decode(stream, 1 + seed * 131 % 2000, &out, decoder.decode);  // guard bytes are checked inside
  }
}

// A valid stream of `length` bytes with matches of every distance class (runs of 1, the short
// overlapping distances below 16, far ones) and lengths up to `longest`, many ending at the
// block's last bytes, where a wide copy would leave the block. With `literalRuns`, each match is
// followed by a run of 0 to 14 literals, so that runs of exactly six (a register's worth) and
// longer ones come up often; otherwise a token is a literal one time in three.
std::vector<uint8_t> RandomValidStream(size_t length, uint32_t seed, uint32_t longest,
                                       bool literalRuns = false) {
  std::mt19937 random(seed);
  StreamBuilder stream;
  // Counts the bytes the tokens so far decode to, which is also the window for the next match:
  // positions must be below it, and it sets their width.
  size_t i = 0;
  uint32_t literalsToCome = 0;
  while (i < length) {
    const size_t left = length - i;
    const bool literal = literalRuns ? literalsToCome > 0 : random() % 3 == 0;
    // The first two tokens are always literals, and so is the last one when a single byte is left,
    // because a match covers at least 2 bytes.
    if (i < 2 || left < 2 || literal) {
      stream.Literal(static_cast<uint8_t>(random()));
      ++i;
      // The test keeps the unsigned counter from wrapping when a literal was forced by the
      // conditions above and no run is under way.
      if (literalsToCome > 0) --literalsToCome;
      continue;
    }
    if (literalRuns) literalsToCome = random() % 15;
    // Half the draws favour distances of 1 to 40, and the others range over the whole window. The
    // cap at i keeps the position below from going negative: with 10 bytes decoded, a draw of 37
    // becomes 10 and gives position 0.
    const uint32_t distance = std::min<uint32_t>(
        static_cast<uint32_t>(i), random() % 2 ? 1 + random() % 40 : 1 + random() % static_cast<uint32_t>(i));
    uint32_t matchLength = 2 + random() % (longest - 1);
    // Within the last 80 bytes about half the matches are stretched to end exactly at the block's
    // end, even when that exceeds `longest`.
    if (left < 80 && random() % 2) matchLength = static_cast<uint32_t>(left);
    // At least 2 bytes are left at this point, so the cap never brings the length below what Match
    // can code.
    matchLength = std::min<uint32_t>(matchLength, static_cast<uint32_t>(left));
    stream.Match(matchLength, static_cast<uint32_t>(i) - distance,
                 lz77::PositionWidth(static_cast<int32_t>(i)));
    i += matchLength;
  }
  return stream.bytes();
}

std::vector<std::vector<uint8_t>> WorkspaceInputs();

TEST(Lz77Decompress, AgreesWithTheReferenceDecoderOnEveryStream) {
  struct Case {
    std::string name;
    std::vector<uint8_t> stream;
    size_t length;
  };
  std::vector<Case> cases;
  Lz77EncoderWorkspace workspace;
  for (const auto& input : WorkspaceInputs()) {
    // Blocks the encoder gives up on have no stream and are left out.
    std::vector<uint8_t> coded = Encode(workspace, input);
    if (!coded.empty()) cases.push_back({"coded block", std::move(coded), input.size()});
  }
  for (uint32_t seed = 0; seed < 60; ++seed) {
    const size_t length = seed % 3 == 0 ? 65536 : 1 + seed * 977 % 5000;
    const std::vector<uint8_t> valid = RandomValidStream(length, seed, seed % 2 ? 40 : 300);
    cases.push_back({"valid stream " + std::to_string(seed), valid, length});
    cases.push_back({"valid stream with literal runs " + std::to_string(seed),
                     RandomValidStream(length, seed, seed % 2 ? 20 : 300, true), length});
    // Matches of every length class up to the longest a block allows.
    if (seed % 10 == 0)
      cases.push_back({"valid stream with long matches", RandomValidStream(length, seed, 65535), length});
    // The same stream with bits flipped: mostly malformed, some still valid with other bytes.
    std::vector<uint8_t> damaged = valid;
    std::mt19937 random(seed);
    // Up to three bits are flipped, one per pass. Two passes may pick the same bit and undo each
    // other, so a damaged stream can equal the valid one; its verdict is therefore taken from the
    // reference and not assumed.
    for (int flips = 0; flips < 3 && !damaged.empty(); ++flips)
      damaged[random() % damaged.size()] ^= 1u << (random() % 8);
    cases.push_back({"damaged stream " + std::to_string(seed), damaged, length});
    cases.push_back(
        {"random bytes " + std::to_string(seed), RandomBytes(seed * 37 % 700, seed), 1 + seed * 131 % 2000});
  }
  for (const Case& c : cases) {
    std::vector<uint8_t> reference;
    const bool expected = testing::ReferenceDecode(c.stream, c.length, &reference);
    for (const NamedDecoder& decoder : kDecoders) {
      std::vector<uint8_t> out;
      ASSERT_EQ(Decode(c.stream, c.length, &out, decoder.decode), expected) << c.name << ", " << decoder.name;
      // Output is compared only for accepted streams; how much a decoder writes before refusing is
      // not part of the agreement.
      if (expected) {
        ASSERT_EQ(out, reference) << c.name << ", " << decoder.name;
      }
    }
    // Agreement alone would also hold if the reference and the decoders all refused a good stream.
    // The check goes by the name's beginning, so a new kind of valid case needs a name that starts
    // with "valid" to be covered.
    if (c.name.rfind("valid", 0) == 0 || c.name == "coded block") {
      EXPECT_TRUE(expected) << c.name;
    }
  }
}

// Blocks that leave the tables in different states: full blocks, short ones, one given up
// halfway (random bytes) and one refused before any work.
std::vector<std::vector<uint8_t>> WorkspaceInputs() {
  const std::vector<uint8_t> executable = testing::SomeExecutable();
  // Both ends are limited to the executable's size, so one of less than 65,536 bytes gives an
  // empty block instead of iterators past its end.
  const size_t from = std::min<size_t>(executable.size(), 65536);
  const size_t to = std::min<size_t>(executable.size(), from + 40000);
  // The workspace test refers to these blocks by index, with the random one at 1, so adding or
  // reordering entries means changing its orders too.
  return {
      testing::Text(65536),
      RandomBytes(65536, 21),
      testing::RunsAndNoise(3000, 22),
      std::vector<uint8_t>(executable.begin() + static_cast<std::ptrdiff_t>(from),
                           executable.begin() + static_cast<std::ptrdiff_t>(to)),
      Repeat(Bytes({0x61, 0x62}), 300),
      std::vector<uint8_t>(65536, 0),
      RandomBytes(9000, 23, 3),
      Bytes({4, 4, 4, 4, 4}),
  };
}

TEST(Lz77Workspace, CarriesNothingFromOneBlockToTheNext) {
  const std::vector<std::vector<uint8_t>> inputs = WorkspaceInputs();
  std::vector<std::vector<uint8_t>> alone;
  // Each block coded with a workspace of its own gives the expected stream, free of any influence
  // from other blocks.
  for (const auto& input : inputs) {
    Lz77EncoderWorkspace fresh;
    alone.push_back(Encode(fresh, input));
  }
  const std::vector<uint8_t> tooLong(65537, 1);
  std::vector<uint8_t> out(65537 + kLz77DestinationSlack);
  Lz77EncoderWorkspace reused;
  struct Order {
    std::string name;
    std::vector<size_t> indices;
  };
  // The third order puts the random block before each of the others, so whatever it leaves in the
  // tables is there when the next block is coded.
  const Order orders[] = {
      {"in order", {0, 1, 2, 3, 4, 5, 6, 7}},
      {"reversed", {7, 6, 5, 4, 3, 2, 1, 0}},
      {"each after the one given up", {1, 0, 1, 2, 1, 3, 1, 4, 1, 5, 1, 6, 1, 7}},
  };
  for (const Order& order : orders) {
    for (const size_t k : order.indices) {
      // A refused call precedes every block, so the comparison below also shows that refusing
      // leaves nothing behind that changes the next result.
      ASSERT_EQ(Lz77Compress(tooLong.data(), 65537, out.data(), reused), -1);
      EXPECT_EQ(Encode(reused, inputs[k]), alone[k]) << order.name << ", input " << k;
    }
  }
}

TEST(Lz77Threads, AWorkspacePerEncoderAndNothingPerDecoderGiveTheSerialResults) {
  const std::vector<std::vector<uint8_t>> inputs = WorkspaceInputs();
  std::vector<std::vector<uint8_t>> serial;
  Lz77EncoderWorkspace workspace;
  for (const auto& input : inputs) serial.push_back(Encode(workspace, input));

  constexpr size_t kThreads = 4;
  // Each thread codes every block with its own workspace, then decodes every serial stream
  // while the other threads decode the same streams.
  std::vector<std::vector<std::vector<uint8_t>>> coded(kThreads);
  // The outer vectors get their full size before any thread starts. Each thread then resizes and
  // writes only the entry with its own number, so no lock is needed.
  std::vector<std::vector<std::vector<uint8_t>>> decoded(kThreads);
  std::vector<std::vector<char>> decodedOk(kThreads);
  // The work calls the codec directly and only records results, which leaves the expectations to
  // the main thread. A negative size becomes an empty stream and shows up in the later comparison.
  auto work = [&](size_t t) {
    Lz77EncoderWorkspace own;
    coded[t].resize(inputs.size());
    for (size_t k = 0; k < inputs.size(); ++k) {
      const size_t index = (k + t) % inputs.size();  // threads start on different blocks
      std::vector<uint8_t> out(inputs[index].size() + kLz77DestinationSlack, 0);
      const int32_t size =
          Lz77Compress(inputs[index].data(), static_cast<int32_t>(inputs[index].size()), out.data(), own);
      out.resize(static_cast<size_t>(std::max(size, 0)));
      coded[t][index] = out;
    }
    decoded[t].resize(inputs.size());
    decodedOk[t].resize(inputs.size());
    for (size_t k = 0; k < inputs.size(); ++k) {
      const size_t index = (k + t) % inputs.size();
      // A block without a stream leaves its entries at their defaults; the checking loop passes
      // over the same blocks.
      if (serial[index].empty()) continue;
      decoded[t][index].resize(inputs[index].size());
      decodedOk[t][index] =
          Lz77Decompress(decoded[t][index].data(), static_cast<int32_t>(inputs[index].size()),
                         serial[index].data(), serial[index].size());
    }
  };
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
  // All threads must end before the results are read, and before the vectors that `work` refers to
  // go out of scope.
  for (auto& thread : threads) thread.join();

  for (size_t t = 0; t < kThreads; ++t) {
    for (size_t k = 0; k < inputs.size(); ++k) {
      EXPECT_EQ(coded[t][k], serial[k]) << "thread " << t << ", input " << k;
      if (serial[k].empty()) continue;
      EXPECT_TRUE(decodedOk[t][k]) << "thread " << t << ", input " << k;
      EXPECT_EQ(decoded[t][k], inputs[k]) << "thread " << t << ", input " << k;
    }
  }
}

}  // namespace
}  // namespace qx
