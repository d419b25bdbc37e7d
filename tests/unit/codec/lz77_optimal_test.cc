// The optimal encoder: every block it codes decodes with the one decoder, byte for byte, and
// takes as few bits as the stream format allows.
#include "codec/lz77_optimal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec/lz77_decode.h"
#include "codec/lz77_encode.h"
#include "test_inputs.h"

namespace qx {
namespace {

using testing::Bytes;
using testing::RandomBytes;
using testing::Repeat;

struct Coded {
  int32_t result;              // what Lz77CompressOptimal returned
  std::vector<uint8_t> bytes;  // the stream, empty unless result > 0
};

Coded EncodeOptimal(Lz77OptimalWorkspace& workspace, const std::vector<uint8_t>& input) {
  std::vector<uint8_t> out(input.size() + kLz77DestinationSlack, 0);
  const int32_t result =
      Lz77CompressOptimal(input.data(), static_cast<int32_t>(input.size()), out.data(), workspace);
  out.resize(static_cast<size_t>(std::max(result, 0)));
  return Coded{result, out};
}

std::vector<uint8_t> EncodeGreedy(Lz77EncoderWorkspace& workspace, const std::vector<uint8_t>& input) {
  std::vector<uint8_t> out(input.size() + kLz77DestinationSlack, 0);
  const int32_t size = Lz77Compress(input.data(), static_cast<int32_t>(input.size()), out.data(), workspace);
  out.resize(static_cast<size_t>(std::max(size, 0)));
  return out;
}

// Decodes into a buffer with guard bytes on both sides from an exact-size copy of the stream, so
// that sanitizers catch a read past it; false when the decoder refuses or a guard changed.
bool DecodesTo(const std::vector<uint8_t>& stream, const std::vector<uint8_t>& expected) {
  constexpr size_t kGuard = 64;
  std::vector<uint8_t> buffer(kGuard + expected.size() + kGuard, 0xA5);
  std::unique_ptr<uint8_t[]> exact(new uint8_t[std::max<size_t>(stream.size(), 1)]);
  if (!stream.empty()) std::memcpy(exact.get(), stream.data(), stream.size());
  if (!Lz77Decompress(buffer.data() + kGuard, static_cast<int32_t>(expected.size()), exact.get(),
                      stream.size())) {
    return false;
  }
  const auto guardsIntact = [&](size_t from, size_t to) {
    return std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(from),
                       buffer.begin() + static_cast<std::ptrdiff_t>(to), [](uint8_t b) { return b == 0xA5; });
  };
  return guardsIntact(0, kGuard) && guardsIntact(kGuard + expected.size(), buffer.size()) &&
         std::equal(expected.begin(), expected.end(), buffer.begin() + kGuard);
}

// Width of a match position when `window` bytes are decoded, computed without the codec's helper.
int WidthFor(size_t window) {
  int width = 0;
  while ((size_t{1} << width) < window) ++width;
  return width;
}

// The fewest bits of any parse of `s`, by brute force: from every position, every length of
// every earlier match. Quadratic; for inputs of a few thousand bytes.
uint64_t FewestBits(const std::vector<uint8_t>& s) {
  const size_t n = s.size();
  std::vector<uint64_t> best(n + 1, 0);
  // common[p]: how many bytes from p equal those from the position in hand (i + 1, then i).
  std::vector<size_t> common(n + 1, 0);
  for (size_t i = n; i-- > 0;) {
    size_t longest = 0;
    for (size_t p = 0; p < i; ++p) {
      common[p] = s[p] == s[i] ? 1 + common[p + 1] : 0;
      longest = std::max(longest, common[p]);
    }
    best[i] = 9 + best[i + 1];
    for (size_t length = 2; length <= longest; ++length) {
      int q = 0;
      while ((size_t{2} << q) <= length - 1) ++q;
      best[i] = std::min<uint64_t>(best[i], 2 + 2 * q + WidthFor(i) + best[i + length]);
    }
  }
  return best[0];
}

struct Case {
  std::string name;
  std::vector<uint8_t> input;
};

// A block of `size` random bytes whose second half repeats its first, so that one match of
// `size / 2` bytes starts where the position takes its full width.
std::vector<uint8_t> RandomThenRepeated(size_t size, uint32_t seed) {
  std::vector<uint8_t> block = RandomBytes(size / 2, seed);
  block.insert(block.end(), block.begin(), block.end());
  return block;
}

// The tricky blocks: edges of the block and of the window, runs, short periods, incompressible
// data and real code.
std::vector<Case> TrickyBlocks() {
  const std::vector<uint8_t> executable = testing::SomeExecutable();
  std::vector<uint8_t> periodThree = Repeat(Bytes({0x10, 0x20, 0x30}), 21845);
  periodThree.push_back(0x10);  // exactly 65,536
  std::vector<uint8_t> nearlyPeriodic = Repeat(Bytes({5, 0, 5, 1, 0}), 13000);
  for (size_t k = 700; k < nearlyPeriodic.size(); k += 4099) nearlyPeriodic[k] = 9;
  // The longest match a block holds: one literal, then 65,535 bytes from position 0.
  std::vector<uint8_t> zeros(65536, 0);
  // Matches that start at a power of two, where the position width grows by one.
  std::vector<uint8_t> windowEdges = RandomBytes(65536, 31);
  for (const size_t edge : {size_t{256}, size_t{4096}, size_t{16384}, size_t{32768}}) {
    std::copy(windowEdges.begin(), windowEdges.begin() + 200,
              windowEdges.begin() + static_cast<std::ptrdiff_t>(edge));
    std::copy(windowEdges.begin() + static_cast<std::ptrdiff_t>(edge - 1 - 90),
              windowEdges.begin() + static_cast<std::ptrdiff_t>(edge - 1),
              windowEdges.begin() + static_cast<std::ptrdiff_t>(edge + 300));
  }
  std::vector<Case> cases = {
      {"empty", {}},
      {"one byte", Bytes({9})},
      {"two equal bytes", Bytes({9, 9})},
      {"four a", Bytes({0x61, 0x61, 0x61, 0x61})},
      {"run of 5,000", std::vector<uint8_t>(5000, 0xCC)},
      {"65,536 zeros", zeros},
      {"65,535 zeros", std::vector<uint8_t>(65535, 0)},
      {"period 2, whole block", Repeat(Bytes({0x61, 0x62}), 32768)},
      {"period 3, whole block", periodThree},
      {"period 5 with changes", nearlyPeriodic},
      {"runs and noise", testing::RunsAndNoise(30000, 3)},
      {"two-letter random", RandomBytes(65536, 5, 2)},
      {"text of exactly 65,536 bytes", testing::Text(65536, 11)},
      {"text of 65,535 bytes", testing::Text(65535, 12)},
      {"random, incompressible", RandomBytes(65536, 4)},
      {"random half, then repeated", RandomThenRepeated(65536, 6)},
      {"matches at window edges", windowEdges},
  };
  if (executable.size() >= 3 * 65536) {
    cases.push_back({"executable slice",
                     std::vector<uint8_t>(executable.begin() + 65536, executable.begin() + 2 * 65536)});
    cases.push_back(
        {"executable head", std::vector<uint8_t>(executable.begin(), executable.begin() + 65536)});
  }
  return cases;
}

TEST(Lz77Optimal, EveryBlockDecodesByteForByteAndIsNeverLargerThanTheGreedyOne) {
  ASSERT_GE(testing::SomeExecutable().size(), 3u * 65536);
  Lz77OptimalWorkspace optimal;
  Lz77EncoderWorkspace greedy;
  for (const Case& c : TrickyBlocks()) {
    SCOPED_TRACE(c.name);
    const Coded coded = EncodeOptimal(optimal, c.input);
    const std::vector<uint8_t> greedyCoded = EncodeGreedy(greedy, c.input);
    const size_t greedySize = greedyCoded.empty() ? c.input.size() : greedyCoded.size();
    ASSERT_GE(coded.result, 0);
    if (coded.result == 0) {
      // Stored raw: only when coding would not shorten the block, and then the greedy one gives up too.
      EXPECT_TRUE(greedyCoded.empty());
      continue;
    }
    EXPECT_LT(coded.bytes.size(), c.input.size());
    EXPECT_LE(coded.bytes.size(), greedySize);
    EXPECT_TRUE(DecodesTo(coded.bytes, c.input));
  }
}

TEST(Lz77Optimal, GivesUpOnlyWhereNothingIsGainedAndThenWritesNothing) {
  Lz77OptimalWorkspace workspace;
  for (const auto& input : {std::vector<uint8_t>{}, Bytes({1}), Bytes({7, 7}), Bytes({1, 2, 3}),
                            RandomBytes(65536, 1), RandomBytes(1000, 2)}) {
    std::vector<uint8_t> out(input.size() + kLz77DestinationSlack, 0x5A);
    EXPECT_EQ(Lz77CompressOptimal(input.data(), static_cast<int32_t>(input.size()), out.data(), workspace), 0)
        << "size " << input.size();
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0x5A; }));
  }
  std::vector<uint8_t> source(65537, 0);
  std::vector<uint8_t> out(65537 + kLz77DestinationSlack, 0x5A);
  for (const int32_t length : {65537, 1 << 20, -1}) {
    EXPECT_EQ(Lz77CompressOptimal(source.data(), length, out.data(), workspace), -1) << length;
  }
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0x5A; }));
}

TEST(Lz77Optimal, TakesAnOverlappingMatchAndLeavesTheBitsAfterTheStream) {
  // "aaaa": a literal, then three bytes from position 0 overlapping themselves (4 bits, no
  // position bits while one byte is decoded): 13 bits, the last three bits of byte 1 untouched.
  Lz77OptimalWorkspace workspace;
  const std::vector<uint8_t> input = Bytes({0x61, 0x61, 0x61, 0x61});
  std::vector<uint8_t> out(10, 0xFF);
  ASSERT_EQ(Lz77CompressOptimal(input.data(), 4, out.data(), workspace), 2);
  EXPECT_EQ(out, Bytes({0x30, 0xE7, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(Lz77Optimal, TakesTheFewestBitsTheFormatAllows) {
  std::vector<Case> cases;
  for (uint32_t seed = 0; seed < 12; ++seed) {
    const size_t size = 200 + seed * 211;
    cases.push_back(
        {"random, alphabet " + std::to_string(2 + seed % 4), RandomBytes(size, seed, 2 + seed % 4)});
    cases.push_back({"runs and noise", testing::RunsAndNoise(size, seed)});
  }
  cases.push_back({"text", testing::Text(3000)});
  cases.push_back({"period 2", Repeat(Bytes({0x61, 0x62}), 1000)});
  cases.push_back({"period 3", Repeat(Bytes({1, 2, 3}), 700)});
  cases.push_back({"run", std::vector<uint8_t>(2000, 0)});
  const std::vector<uint8_t> executable = testing::SomeExecutable();
  ASSERT_GE(executable.size(), 65536u + 2500);
  cases.push_back({"executable slice",
                   std::vector<uint8_t>(executable.begin() + 65536, executable.begin() + 65536 + 2500)});

  Lz77OptimalWorkspace workspace;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ", size " + std::to_string(c.input.size()));
    const uint64_t fewestBytes = (FewestBits(c.input) + 7) / 8;
    const Coded coded = EncodeOptimal(workspace, c.input);
    if (fewestBytes >= c.input.size()) {
      EXPECT_EQ(coded.result, 0);
      continue;
    }
    EXPECT_EQ(static_cast<uint64_t>(coded.result), fewestBytes);
    EXPECT_TRUE(DecodesTo(coded.bytes, c.input));
  }
}

TEST(Lz77Optimal, CarriesNothingFromOneBlockToTheNext) {
  const std::vector<Case> cases = TrickyBlocks();
  std::vector<Coded> alone;
  for (const Case& c : cases) {
    Lz77OptimalWorkspace fresh;
    alone.push_back(EncodeOptimal(fresh, c.input));
  }
  Lz77OptimalWorkspace reused;
  for (size_t round = 0; round < 2; ++round) {
    for (size_t k = 0; k < cases.size(); ++k) {
      const size_t index = round == 0 ? cases.size() - 1 - k : k;
      const Coded coded = EncodeOptimal(reused, cases[index].input);
      EXPECT_EQ(coded.result, alone[index].result) << cases[index].name;
      EXPECT_EQ(coded.bytes, alone[index].bytes) << cases[index].name;
    }
  }
}

}  // namespace
}  // namespace qx
