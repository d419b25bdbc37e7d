// Deltas from the differ to the patcher: byte-exact results on a table of edits and on two real
// builds, and the patcher's refusal of every delta that does not fit its old executable or that
// would read or write outside the sizes it states.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "differ/delta_differ.h"
#include "package/delta_format.h"
#include "package/delta_patch.h"
#include "platform/crypto.h"
#include "unit/codec/test_inputs.h"

namespace qx {
namespace {

using Bytes = std::vector<uint8_t>;

// Applies `delta` to `old` in memory; `*out` receives what the patcher wrote.
DeltaError Apply(const Bytes& delta, const Bytes& old, Bytes* out, const platform::Sha256Digest* oldDigest = nullptr) {
  MemoryBytes deltaBytes(delta.data(), delta.size()), oldBytes(old.data(), old.size());
  out->clear();
  return ApplyDelta(deltaBytes, oldBytes, oldDigest, [out](const uint8_t* data, size_t size) {
    out->insert(out->end(), data, data + size);
    return true;
  });
}

// Something like code: short instructions with 32-bit operands, some of them addresses.
Bytes CodeLike(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < size) {
    const uint32_t kind = rng() % 4;
    out.push_back(static_cast<uint8_t>(kind == 0 ? 0xE8 : 0x48 + kind));
    const uint32_t operand = kind == 0 ? 0x1000 + rng() % 0x4000 : rng() % 64;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(operand >> (8 * i)));
  }
  out.resize(size);
  return out;
}

Bytes Spliced(const Bytes& base, size_t at, size_t removed, const Bytes& inserted) {
  Bytes out(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(at));
  out.insert(out.end(), inserted.begin(), inserted.end());
  out.insert(out.end(), base.begin() + static_cast<std::ptrdiff_t>(at + removed), base.end());
  return out;
}

// Every 4-byte operand after `from` grows by `shift`, as addresses do when code moves.
Bytes Relocated(Bytes code, size_t from, uint32_t shift) {
  for (size_t i = from; i + 5 <= code.size(); i += 5) {
    if (code[i] != 0xE8) continue;
    uint32_t value = 0;
    for (int k = 0; k < 4; ++k) value |= uint32_t{code[i + 1 + k]} << (8 * k);
    value += shift;
    for (int k = 0; k < 4; ++k) code[i + 1 + k] = static_cast<uint8_t>(value >> (8 * k));
  }
  return code;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(DeltaTest, AppliedToItsOldExecutableGivesTheNewOneByteForByte) {
  const Bytes code = CodeLike(300000, 1);
  const Bytes noise = testing::RandomBytes(5000, 2);
  struct Case {
    const char* what;
    Bytes old;
    Bytes neu;
  };
  const Case cases[] = {
      {"identical files", code, code},
      {"empty old", {}, code},
      {"one byte, from empty", {}, {7}},
      {"one byte to one byte", {1}, {2}},
      {"appended region", code, Spliced(code, code.size(), 0, noise)},
      {"inserted region", code, Spliced(code, 120000, 0, noise)},
      {"deleted region", code, Spliced(code, 50000, 40000, {})},
      {"replaced region", code, Spliced(code, 200000, 3000, noise)},
      {"relocated operands after an insertion",
       code, Relocated(Spliced(code, 100000, 0, noise), 100000, 5000)},
      {"nothing in common", testing::RandomBytes(70000, 3), testing::RandomBytes(90000, 4)},
      {"long zero runs", Bytes(200000, 0), Spliced(Bytes(300000, 0), 150000, 0, noise)},
      {"new far larger than a block", code, Spliced(Spliced(code, 10, 0, code), 500000, 100, noise)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes delta = MakeDelta(c.old.data(), c.old.size(), c.neu.data(), c.neu.size(), 2);
    Bytes out;
    const platform::Sha256Digest oldDigest = platform::Sha256(c.old.data(), c.old.size());
    ASSERT_EQ(Apply(delta, c.old, &out, &oldDigest), DeltaError::kNone);
    EXPECT_EQ(out, c.neu);
    // The thread count does not show in the delta.
    EXPECT_EQ(MakeDelta(c.old.data(), c.old.size(), c.neu.data(), c.neu.size(), 1), delta);
  }
  // Small edits make small deltas.
  const Bytes edited = Relocated(Spliced(code, 100000, 0, noise), 100000, 5000);
  EXPECT_LT(MakeDelta(code.data(), code.size(), edited.data(), edited.size()).size(), edited.size() / 5);
}

TEST(DeltaTest, TwoRealBuildsOfTheSampleHost) {
  const Bytes old = ReadFile(QX_BIN_DIR "/sample-host-2.5.9999");
  const Bytes neu = ReadFile(QX_BIN_DIR "/sample-host-2.6.0");
  ASSERT_GT(old.size(), 10000u);
  ASSERT_NE(old, neu);
  const Bytes delta = MakeDelta(old.data(), old.size(), neu.data(), neu.size(), 2);
  Bytes out;
  ASSERT_EQ(Apply(delta, old, &out), DeltaError::kNone);
  EXPECT_EQ(out, neu);
  EXPECT_LT(delta.size(), neu.size() / 20);
}

// A delta whose streams are written by hand, for the executables `old` and `neu`.
Bytes HandMade(const Bytes& old, const Bytes& neu, const DeltaStreams& streams) {
  DeltaHeader header;
  header.oldSize = old.size();
  header.oldDigest = platform::Sha256(old.data(), old.size());
  header.newSize = neu.size();
  header.newDigest = platform::Sha256(neu.data(), neu.size());
  return EncodeDelta(streams, header);
}

DeltaStreams Streams(std::initializer_list<DeltaControl> entries, Bytes diff, Bytes extra) {
  DeltaStreams streams;
  for (const DeltaControl& entry : entries) AppendDeltaControl(entry, &streams.control);
  streams.diff = std::move(diff);
  streams.extra = std::move(extra);
  return streams;
}

void Store64(Bytes* delta, size_t offset, uint64_t value) {
  for (int i = 0; i < 8; ++i) (*delta)[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

TEST(DeltaTest, RefusesDeltasThatDoNotFitOrReachOutside) {
  const Bytes old = testing::RandomBytes(1000, 5);
  const Bytes neu(old.begin() + 100, old.begin() + 700);  // old[100, 700)
  const Bytes good = HandMade(old, neu, Streams({{0, 0, 100}, {600, 0, 0}}, Bytes(600, 0), {}));
  {
    Bytes out;
    ASSERT_EQ(Apply(good, old, &out), DeltaError::kNone) << "the hand-made delta itself is sound";
    ASSERT_EQ(out, neu);
  }
  struct Case {
    const char* what;
    std::function<Bytes()> delta;
    DeltaError expected;
  };
  const Case cases[] = {
      {"not a delta", [&] { return Bytes(300, 0); }, DeltaError::kBadHeader},
      {"cut short", [&] { return Bytes(good.begin(), good.end() - 1); }, DeltaError::kBadHeader},
      {"a byte too many", [&] { Bytes d = good; d.push_back(0); return d; }, DeltaError::kBadHeader},
      {"another version",
       [&] { Bytes d = good; d[8] = 2; return d; }, DeltaError::kBadHeader},
      {"made from another old executable",
       [&] { Bytes d = good; d[24] ^= 1; return d; }, DeltaError::kOtherOld},
      {"made from an old executable of another size",
       [&] { Bytes d = good; Store64(&d, 16, old.size() + 1); return d; }, DeltaError::kOtherOld},
      {"wrong target hash", [&] { Bytes d = good; d[64] ^= 1; return d; }, DeltaError::kWrongResult},
      {"reads past the old executable's end",
       [&] { return HandMade(old, neu, Streams({{0, 0, 500}, {600, 0, 0}}, Bytes(600, 0), {})); },
       DeltaError::kOutsideOld},
      {"seeks before the old executable's start",
       [&] { return HandMade(old, neu, Streams({{0, 0, -1}, {600, 0, 0}}, Bytes(600, 0), {})); },
       DeltaError::kOutsideOld},
      {"seeks past the old executable's end",
       [&] { return HandMade(old, neu, Streams({{0, 0, 1001}, {600, 0, 0}}, Bytes(600, 0), {})); },
       DeltaError::kOutsideOld},
      {"adds past the new size",
       [&] { return HandMade(old, neu, Streams({{0, 0, 100}, {601, 0, 0}}, Bytes(601, 0), {})); },
       DeltaError::kPastNewSize},
      {"copies past the new size",
       [&] { return HandMade(old, neu, Streams({{0, 0, 100}, {599, 2, 0}}, Bytes(599, 0), {1, 2})); },
       DeltaError::kPastNewSize},
      {"an entry after the end",
       [&] {
         return HandMade(old, neu, Streams({{0, 0, 100}, {600, 0, 0}, {0, 0, 0}}, Bytes(600, 0), {}));
       },
       DeltaError::kBadControl},
      {"extra bytes left over",
       [&] { return HandMade(old, neu, Streams({{0, 0, 100}, {600, 0, 0}}, Bytes(600, 0), {9})); },
       DeltaError::kBadControl},
      {"control ends early",
       [&] { return HandMade(old, neu, Streams({{0, 0, 100}, {300, 0, 0}}, Bytes(600, 0), {})); },
       DeltaError::kBadControl},
      {"a coded block that does not decode",
       [&] {
         const Bytes noise = testing::RunsAndNoise(5000, 6);
         Bytes d = HandMade(old, noise, Streams({{0, 5000, 0}}, {}, noise));
         for (size_t i = d.size() - 200; i < d.size(); ++i) d[i] = 0xFF;
         return d;
       },
       DeltaError::kBadStream},
  };
  // As the updater applies a delta: to the executable it hashed.
  const platform::Sha256Digest oldDigest = platform::Sha256(old.data(), old.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes delta = c.delta();
    Bytes out;
    const DeltaError error = Apply(delta, old, &out, &oldDigest);
    EXPECT_EQ(error, c.expected) << DeltaErrorText(error);
    EXPECT_LE(out.size(), neu.size() + 5000) << "written past the stated size";
  }
}

TEST(DeltaTest, TheHeaderRoundTripsAndItsEveryFieldIsChecked) {
  DeltaHeader header;
  header.oldSize = 1000;
  header.newSize = 600;
  header.oldDigest.fill(0x11);
  header.newDigest.fill(0x22);
  header.control = {6, 10};
  header.zeroRuns = {3, 7};
  header.changes = {0, 0};
  header.extra = {5, 9};
  const auto bytes = EncodeDeltaHeader(header);
  DeltaHeader decoded;
  ASSERT_TRUE(DecodeDeltaHeader(bytes.data(), bytes.size(), &decoded));
  EXPECT_EQ(decoded.oldSize, 1000u);
  EXPECT_EQ(decoded.newDigest, header.newDigest);
  EXPECT_EQ(decoded.extra.stored, 9u);
  EXPECT_EQ(decoded.FileSize(), kDeltaHeaderSize + 26);
  EXPECT_FALSE(DecodeDeltaHeader(bytes.data(), bytes.size() - 1, &decoded));

  struct Field {
    const char* what;
    std::function<void(DeltaHeader&)> change;
  };
  const Field impossible[] = {
      {"empty new executable", [](DeltaHeader& h) { h.newSize = 0; }},
      {"new executable over 2 GiB", [](DeltaHeader& h) { h.newSize = kLargestDeltaExecutable + 1; }},
      {"old executable over 2 GiB", [](DeltaHeader& h) { h.oldSize = kLargestDeltaExecutable + 1; }},
      {"no control entries", [](DeltaHeader& h) { h.control = {0, 0}; }},
      {"extra stream longer than the new executable", [](DeltaHeader& h) { h.extra = {601, 605}; }},
      {"stored bytes of an empty stream", [](DeltaHeader& h) { h.changes = {0, 4}; }},
      {"stored size without room for a block header", [](DeltaHeader& h) { h.extra = {5, 3}; }},
      {"stored size over the raw size", [](DeltaHeader& h) { h.extra = {5, 10}; }},
  };
  for (const Field& field : impossible) {
    SCOPED_TRACE(field.what);
    DeltaHeader changed = header;
    field.change(changed);
    const auto changedBytes = EncodeDeltaHeader(changed);
    EXPECT_FALSE(DecodeDeltaHeader(changedBytes.data(), changedBytes.size(), &decoded));
  }
  auto flags = bytes;
  flags[12] = 1;
  EXPECT_FALSE(DecodeDeltaHeader(flags.data(), flags.size(), &decoded));
}

TEST(DeltaTest, ObjectKeysAndFileNamesNameTheOldExecutable) {
  platform::Sha256Digest digest{};
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(i * 7);
  const std::string key = DeltaObjectKey("qx/2/6.0.BIN", digest);
  EXPECT_EQ(key, "qx/2/6.0.BIN.from-00070e151c232a31383f464d545b626970777e858c939aa1a8afb6bdc4cbd2d9");
  std::string package;
  ASSERT_TRUE(SplitDeltaObjectKey(key, &package));
  EXPECT_EQ(package, "qx/2/6.0.BIN");
  EXPECT_EQ(DeltaFileName(Version{2, 6, 0}, digest), "2.6.0.BIN" + key.substr(12));
  for (const std::string& other :
       {std::string("qx/2/6.0.BIN"), key.substr(0, key.size() - 1), key + "0",
        "qx/2/6.0.BIN.from-" + std::string(64, 'A'), std::string(".from-") + std::string(64, 'a')}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(SplitDeltaObjectKey(other, &package));
  }
}

}  // namespace
}  // namespace qx
