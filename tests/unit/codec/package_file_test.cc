/*
 * Checks how packages are built, listed and decoded: data is cut into blocks of up to 65,536
 * bytes, each behind a four-byte header. Some tests build a package from generated data and
 * compare what Decode collects with that data, while others write the header and block bytes by
 * hand to pin down a single case. ListPackageBlocks shows how a block was stored, which the
 * decoded bytes alone cannot tell. The tests share no state, and fixed seeds make the generated
 * input the same on each run.
 */
#include "codec/package_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_inputs.h"

namespace qx {
namespace {

using platform::Status;
using testing::Bytes;

// After a failed decode, bytes still holds whatever reached the sink before the error, so status
// has to be looked at as well.
struct Decoded {
  Status status;
  std::vector<uint8_t> bytes;
};

Decoded Decode(const std::vector<uint8_t>& package) {
  Decoded result;
  // This sink accepts each block, so a failing status comes from the decoder itself and not from a
  // refused write.
  result.status = DecodePackage(package.data(), package.size(), [&](const uint8_t* block, size_t size) {
    result.bytes.insert(result.bytes.end(), block, block + size);
    return true;
  });
  return result;
}

// Both fields are 16-bit little-endian, low byte first. A size of 65,536 does not fit and is
// written as 0, so Header(100, 0) gives 64 00 00 00 and means 100 bytes stored in 65,536.
std::vector<uint8_t> Header(uint16_t uncompressed, uint16_t stored) {
  return Bytes({uncompressed & 0xFF, uncompressed >> 8, stored & 0xFF, stored >> 8});
}

std::vector<uint8_t> Join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(PackageDecode, RawBlockOf65536HasHeaderZeroZero) {
  const std::vector<uint8_t> data = testing::RandomBytes(65536, 1);
  const Decoded decoded = Decode(Join(Header(0, 0), data));
  EXPECT_TRUE(decoded.status.ok()) << decoded.status.message();
  EXPECT_EQ(decoded.bytes, data);
  // Random bytes do not shrink when coded, so the builder has to store them as they are, with both
  // sizes at 65,536.
  EXPECT_EQ(BuildPackage(data.data(), data.size()), Join(Header(0, 0), data));
}

TEST(PackageDecode, BlockWithEqualFieldsIsCopiedEvenWhenItWouldDecode) {
  // 30 98 60 00 is also a valid coded stream of "aaaa".
  const std::vector<uint8_t> data = Bytes({0x30, 0x98, 0x60, 0x00});
  // Equal sizes alone mark a block as raw. Read as code, these bits would be a literal 'a',
  // another literal 'a' and a match of length 2 at position 0, giving 61 61 61 61 instead of the
  // four stored bytes.
  const Decoded decoded = Decode(Join(Header(4, 4), data));
  EXPECT_TRUE(decoded.status.ok()) << decoded.status.message();
  EXPECT_EQ(decoded.bytes, data);
}

TEST(PackageDecode, CodedShortLastBlockGivesTheSumOfLengths) {
  std::vector<uint8_t> data = testing::Text(65536 + 1000);
  const std::vector<uint8_t> package = BuildPackage(data.data(), data.size());
  std::vector<PackageBlockInfo> blocks;
  ASSERT_TRUE(ListPackageBlocks(package.data(), package.size(), &blocks).ok());
  // 66,536 bytes make one full block and a last one of 1,000.
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1].uncompressedSize, 1000u);
  EXPECT_FALSE(blocks[1].raw);
  EXPECT_LT(blocks[1].storedSize, 1000u);
  const Decoded decoded = Decode(package);
  EXPECT_TRUE(decoded.status.ok()) << decoded.status.message();
  EXPECT_EQ(decoded.bytes, data);
}

TEST(PackageDecode, RejectsTruncationInsideABlockOnly) {
  std::vector<uint8_t> data = testing::Text(65536 + 3000);
  const std::vector<uint8_t> random = testing::RandomBytes(500, 3);
  data.insert(data.end(), random.begin(), random.end());
  const std::vector<uint8_t> package = BuildPackage(data.data(), data.size());
  std::vector<PackageBlockInfo> blocks;
  ASSERT_TRUE(ListPackageBlocks(package.data(), package.size(), &blocks).ok());
  std::vector<size_t> boundaries;
  for (const auto& block : blocks) boundaries.push_back(block.offset);
  // Cuts fall at each byte near both ends and at every 71st byte between them, which keeps the
  // number of decodes down. The complete package is not among the cuts.
  for (size_t cut = 0; cut < package.size(); cut += cut < 300 || cut + 300 > package.size() ? 1 : 71) {
    // A cut where a block begins leaves only whole blocks (none at cut 0) and decodes as ok. The
    // decoder's status therefore does not reveal that later blocks are gone.
    const bool atBoundary = std::find(boundaries.begin(), boundaries.end(), cut) != boundaries.end();
    const Decoded decoded =
        Decode(std::vector<uint8_t>(package.begin(), package.begin() + static_cast<std::ptrdiff_t>(cut)));
    EXPECT_EQ(decoded.status.code(), atBoundary ? Status::Code::kOk : Status::Code::kCutShort)
        << "cut at " << cut;
  }
}

TEST(PackageDecode, RejectsImpossibleHeadersAndBadStreams) {
  struct Case {
    std::string name;
    std::vector<uint8_t> package;
    Status::Code code;
  };
  // In the first case all 65,536 stored bytes are present, so the error is the stored size
  // exceeding the 100 decoded bytes, not truncation. In the second, the sizes differ, so the data
  // is read as code, and its first bit announces a match with nothing before it to copy. The last
  // two lack one byte of the header and one byte of the data.
  const std::vector<Case> cases = {
      {"stored 65,536 with a shorter block", Join(Header(100, 0), std::vector<uint8_t>(65536, 0)),
       Status::Code::kCorruption},
      {"coded stream that does not decode", Join(Header(10, 2), Bytes({0xFF, 0xFF})),
       Status::Code::kCorruption},
      {"header cut short", Bytes({4, 0, 4}), Status::Code::kCutShort},
      {"data cut short", Join(Header(4, 4), Bytes({1, 2, 3})), Status::Code::kCutShort},
  };
  for (const Case& c : cases) {
    const Status status = Decode(c.package).status;
    EXPECT_EQ(status.code(), c.code) << c.name;
    EXPECT_FALSE(status.message().empty()) << c.name;
  }
}

TEST(PackageDecode, StopsWhenTheSinkRefuses) {
  const std::vector<uint8_t> data = testing::Text(3 * 65536);
  const std::vector<uint8_t> package = BuildPackage(data.data(), data.size());
  int calls = 0;
  // The first call returns true (1 < 2) and the second false. A count that stays at 2 shows that
  // the sink is not called again after it refuses.
  EXPECT_EQ(DecodePackage(package.data(), package.size(), [&](const uint8_t*, size_t) { return ++calls < 2; })
                .code(),
            Status::Code::kIoError);
  EXPECT_EQ(calls, 2);
}

TEST(PackageBuild, ThreadCountDoesNotChangeTheOutput) {
  std::vector<uint8_t> data = testing::SomeExecutable();
  ASSERT_FALSE(data.empty());
  const std::vector<uint8_t> random = testing::RandomBytes(70000, 5);  // raw blocks too
  data.insert(data.end(), random.begin(), random.end());
  const std::vector<uint8_t> one = BuildPackage(data.data(), data.size(), 1);
  size_t lastDone = 0;
  const std::vector<uint8_t> two = BuildPackage(data.data(), data.size(), 2, [&](size_t done, size_t total) {
    // Progress must rise by exactly one per call, with no repeats or gaps, even when two threads
    // share the blocks.
    EXPECT_EQ(done, lastDone + 1);
    // Rounds up to whole blocks: 65,537 bytes give 131,072 / 65,536 = 2.
    EXPECT_EQ(total, (data.size() + 65535) / 65536);
    lastDone = done;
  });
  EXPECT_EQ(lastDone, (data.size() + 65535) / 65536);
  EXPECT_EQ(one, two);
  EXPECT_EQ(one, BuildPackage(data.data(), data.size(), 5));
  EXPECT_LT(one.size(), data.size());
  const Decoded decoded = Decode(one);
  EXPECT_TRUE(decoded.status.ok()) << decoded.status.message();
  EXPECT_EQ(decoded.bytes, data);
}

TEST(PackageBuild, OptimalCodingDecodesBlockForBlockAndNeverStoresMore) {
  std::vector<uint8_t> data = testing::SomeExecutable();
  ASSERT_GT(data.size(), 2u * 65536);
  // Fixes the layout whatever the executable's size: 262,144 + 100 + 70,000 = 332,244 bytes, which
  // is five full blocks and a sixth of 4,564. Block 4 holds the 100 bytes and 65,436 random ones;
  // block 5 is random throughout.
  data.resize(4 * 65536 + 100);
  const std::vector<uint8_t> random = testing::RandomBytes(70000, 5);  // a raw block, then a short one
  data.insert(data.end(), random.begin(), random.end());
  const std::vector<uint8_t> greedy = BuildPackage(data.data(), data.size(), 1);
  const std::vector<uint8_t> best = BuildPackage(data.data(), data.size(), 1, {}, BlockCoder::kOptimal);
  EXPECT_EQ(best, BuildPackage(data.data(), data.size(), 2, {}, BlockCoder::kOptimal));

  const Decoded decoded = Decode(best);
  EXPECT_TRUE(decoded.status.ok()) << decoded.status.message();
  EXPECT_EQ(decoded.bytes, data);
  std::vector<PackageBlockInfo> bestBlocks;
  std::vector<PackageBlockInfo> greedyBlocks;
  ASSERT_TRUE(ListPackageBlocks(best.data(), best.size(), &bestBlocks).ok());
  ASSERT_TRUE(ListPackageBlocks(greedy.data(), greedy.size(), &greedyBlocks).ok());
  // Has to stop the test on a mismatch, since the loop indexes both lists with one counter.
  ASSERT_EQ(bestBlocks.size(), greedyBlocks.size());
  for (size_t k = 0; k < bestBlocks.size(); ++k) {
    EXPECT_EQ(bestBlocks[k].uncompressedSize, greedyBlocks[k].uncompressedSize) << "block " << k;
    EXPECT_LE(bestBlocks[k].storedSize, greedyBlocks[k].storedSize) << "block " << k;
  }
  EXPECT_TRUE(bestBlocks[5].raw);  // random bytes gain nothing
  // No block may grow, so a smaller total means that at least one block really shrank.
  EXPECT_LT(best.size(), greedy.size());
}

TEST(PackageBuild, EmptyInputGivesAnEmptyPackage) {
  EXPECT_TRUE(BuildPackage(nullptr, 0).empty());
  const Decoded decoded = Decode({});
  EXPECT_TRUE(decoded.status.ok()) << decoded.status.message();
  EXPECT_TRUE(decoded.bytes.empty());
  // Decodable, but refused as a package: it would install an empty executable.
  std::vector<PackageBlockInfo> blocks;
  const Status layout = CheckPackageLayout(nullptr, 0, &blocks);
  EXPECT_TRUE(layout.IsCorruption());
  // An empty package and an undecodable stream are both reported as corruption, so only the
  // message tells them apart.
  EXPECT_NE(layout.message(), Decode(Join(Header(10, 2), Bytes({0xFF, 0xFF}))).status.message());
}

}  // namespace
}  // namespace qx
