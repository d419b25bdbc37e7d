// The patcher on deltas written by hand: the refusal of every delta that does not fit its old
// executable or that would read or write outside the sizes it states, the header's checks, and
// an installation from a delta file beside the host executable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "delta/exe_stage.h"
#include "delta/format.h"
#include "delta/patch.h"
#include "package/delta_download.h"
#include "package/delta_install.h"
#include "platform/coding.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "support/temp_dir.h"
#include "unit/codec/test_inputs.h"
#include "unit/delta/delta_support.h"
#include "unit/delta/executable_support.h"

namespace qx {
namespace {

using Bytes = std::vector<uint8_t>;
using platform::Status;
using testing::ApplyFromSources;
using testing::ApplyInMemory;

// The failure a delta is refused with: its kind, and the words update.log shows for it.
struct Refusal {
  Status::Code code;
  const char* message;
};
const Refusal kBadHeader = {Status::Code::kCorruption, "not a delta, or its header or size is impossible"};
const Refusal kOtherOld = {Status::Code::kInvalidArgument, "the delta was made from another executable"};
const Refusal kStreamCutShort = {Status::Code::kCutShort,
                                 "a stream of the delta is cut short or does not decode"};
const Refusal kBadStream = {Status::Code::kCorruption,
                            "a stream of the delta is cut short or does not decode"};
const Refusal kBadControl = {Status::Code::kCorruption,
                             "the control stream is malformed or does not fit the other streams"};
const Refusal kOutsideOld = {Status::Code::kCorruption, "the delta reads outside the old executable"};
const Refusal kPastNewSize = {Status::Code::kCorruption, "the delta writes past the new executable's size"};
const Refusal kBadStage = {Status::Code::kCorruption, "the executable stage of the delta is malformed"};
const Refusal kWrongResult = {Status::Code::kCorruption, "the result is not the executable the delta names"};

// A delta whose streams are written by hand, for the executables `old` and `neu`.
Bytes HandMade(const Bytes& old, const Bytes& neu, const DeltaStreams& streams,
               uint32_t version = kDeltaFormatVersion) {
  DeltaHeader header;
  header.version = version;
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

// `delta` with its header changed by `change` (the streams left as they are).
Bytes WithHeader(const Bytes& delta, const std::function<void(DeltaHeader&)>& change) {
  DeltaHeader header;
  EXPECT_TRUE(DecodeDeltaHeader(delta.data(), delta.size(), &header));
  const size_t size = header.HeaderSize();
  change(header);
  Bytes changed = EncodeDeltaHeader(header);
  changed.insert(changed.end(), delta.begin() + static_cast<std::ptrdiff_t>(size), delta.end());
  return changed;
}

// A version-2 delta of streams given as they are stored (the difference bytes as their zero-run
// and change streams), for streams the differ would never write.
Bytes StoredStreams(const Bytes& old, const Bytes& neu, const Bytes& control, const Bytes& zeroRuns,
                    const Bytes& changes) {
  DeltaHeader header;
  header.version = kDeltaFormatVersion2;
  header.oldSize = old.size();
  header.oldDigest = platform::Sha256(old.data(), old.size());
  header.newSize = neu.size();
  header.newDigest = platform::Sha256(neu.data(), neu.size());
  header.control = {control.size(), control.size(), DeltaCoding::kStored};
  header.zeroRuns = {zeroRuns.size(), zeroRuns.size(), DeltaCoding::kStored};
  header.changes = {changes.size(), changes.size(), DeltaCoding::kStored};
  Bytes delta = EncodeDeltaHeader(header);
  for (const Bytes* stream : {&control, &zeroRuns, &changes})
    delta.insert(delta.end(), stream->begin(), stream->end());
  return delta;
}

DeltaHeader HeaderOf(const Bytes& delta) {
  DeltaHeader header;
  EXPECT_TRUE(DecodeDeltaHeader(delta.data(), delta.size(), &header));
  return header;
}
const Bytes kFourLetters = testing::RandomBytes(5000, 7, 4);

// A version-2 delta that copies all of `neu` from its extra stream, which is range-coded.
Bytes RangeCodedExtra(const Bytes& neu) {
  const Bytes old = testing::RandomBytes(1000, 5);
  Bytes d = HandMade(old, neu, Streams({{0, neu.size(), 0}}, {}, neu), kDeltaFormatVersion2);
  DeltaHeader header;
  EXPECT_TRUE(DecodeDeltaHeader(d.data(), d.size(), &header));
  EXPECT_EQ(header.extra.coding, DeltaCoding::kRange) << "a small alphabet range-codes smaller than blocks";
  return d;
}

TEST(DeltaPatchTest, RefusesDeltasThatDoNotFitOrReachOutside) {
  const Bytes old = testing::RandomBytes(1000, 5);
  const Bytes neu(old.begin() + 100, old.begin() + 700);  // old[100, 700)
  const Bytes good = HandMade(old, neu, Streams({{0, 0, 100}, {600, 0, 0}}, Bytes(600, 0), {}));
  {
    Bytes out;
    ASSERT_TRUE(ApplyInMemory(good, old, &out).ok()) << "the hand-made delta itself is sound";
    ASSERT_EQ(out, neu);
  }
  // Version 2's long zero run: 255 and a number, 255 + 345 zeros here, then a change byte.
  Bytes control;
  for (const DeltaControl entry : {DeltaControl{0, 0, 100}, DeltaControl{600, 0, 0}})
    AppendDeltaControl(entry, &control);
  {
    Bytes changed = neu;
    changed[599] = static_cast<uint8_t>(changed[599] + 7);
    Bytes out;
    ASSERT_TRUE(ApplyInMemory(StoredStreams(old, changed, control, {255, 0xD8, 0x02}, {7}), old, &out).ok());
    EXPECT_EQ(out, changed);
  }
  struct Case {
    const char* what;
    std::function<Bytes()> delta;
    Refusal expected;
  };
  const Case cases[] = {
      {"not a delta", [&] { return Bytes(300, 0); }, kBadHeader},
      {"a long zero run past the new executable",
       [&] {
         return StoredStreams(old, neu, control, {255, 0x80, 0x80, 0x80, 0x80, 0x10}, {});
       },
       kBadControl},
      {"a long zero run whose number does not end",
       [&] {
         return StoredStreams(old, neu, control, {255, 0xD9, 0x82}, {});
       },
       kBadControl},
      {"a long zero run one byte too long",
       [&] {
         return StoredStreams(old, neu, control, {255, 0xDA, 0x02}, {});
       },
       kBadControl},
      {"cut short", [&] { return Bytes(good.begin(), good.end() - 1); }, kBadHeader},
      {"a byte too many",
       [&] {
         Bytes d = good;
         d.push_back(0);
         return d;
       },
       kBadHeader},
      {"a version this program does not know",
       [&] {
         Bytes d = good;
         d[8] = 3;
         return d;
       },
       kBadHeader},
      {"made from another old executable",
       [&] {
         Bytes d = good;
         d[HeaderOf(d).OldDigestOffset()] ^= 1;
         return d;
       },
       kOtherOld},
      {"made from an old executable of another size",
       [&] { return WithHeader(good, [&](DeltaHeader& h) { h.oldSize = old.size() + 1; }); }, kOtherOld},
      {"wrong target hash",
       [&] {
         Bytes d = good;
         d[HeaderOf(d).NewDigestOffset()] ^= 1;
         return d;
       },
       kWrongResult},
      {"reads past the old executable's end",
       [&] {
         return HandMade(old, neu, Streams({{0, 0, 500}, {600, 0, 0}}, Bytes(600, 0), {}));
       },
       kOutsideOld},
      {"seeks before the old executable's start",
       [&] {
         return HandMade(old, neu, Streams({{0, 0, -1}, {600, 0, 0}}, Bytes(600, 0), {}));
       },
       kOutsideOld},
      {"seeks past the old executable's end",
       [&] {
         return HandMade(old, neu, Streams({{0, 0, 1001}, {600, 0, 0}}, Bytes(600, 0), {}));
       },
       kOutsideOld},
      {"adds past the new size",
       [&] {
         return HandMade(old, neu, Streams({{0, 0, 100}, {601, 0, 0}}, Bytes(601, 0), {}));
       },
       kPastNewSize},
      {"copies past the new size",
       [&] {
         return HandMade(old, neu, Streams({{0, 0, 100}, {599, 2, 0}}, Bytes(599, 0), {1, 2}));
       },
       kPastNewSize},
      {"an entry after the end",
       [&] {
         return HandMade(old, neu, Streams({{0, 0, 100}, {600, 0, 0}, {0, 0, 0}}, Bytes(600, 0), {}));
       },
       kBadControl},
      {"extra bytes left over",
       [&] {
         return HandMade(old, neu, Streams({{0, 0, 100}, {600, 0, 0}}, Bytes(600, 0), {9}));
       },
       kBadControl},
      {"control ends early",
       [&] {
         return HandMade(old, neu, Streams({{0, 0, 100}, {300, 0, 0}}, Bytes(600, 0), {}));
       },
       kBadControl},
      {"a stream block stored past the stream's end",
       [&] {
         Bytes d =
             HandMade(old, neu, Streams({{0, 0, 100}, {600, 0, 0}}, Bytes(600, 0), {}), kDeltaFormatVersion1);
         ++d[kDeltaHeaderSizeV1 + 2];
         return d;
       },
       kStreamCutShort},
      {"a coded block that does not decode",
       [&] {
         const Bytes noise = testing::RunsAndNoise(5000, 6);
         Bytes d = HandMade(old, noise, Streams({{0, 5000, 0}}, {}, noise), kDeltaFormatVersion1);
         for (size_t i = d.size() - 200; i < d.size(); ++i) d[i] = 0xFF;
         return d;
       },
       kBadStream},
      {"an executable stage that is not one",
       [&] {
         DeltaStreams streams = Streams({{0, 0, 100}, {600, 0, 0}}, Bytes(600, 0), {});
         streams.executable = {2, 1, 0, 5};  // x86-64, one old range cut short
         return HandMade(old, neu, streams);
       },
       kBadStage},
      {"an executable stage with a range past the new executable",
       [&] {
         DeltaStreams streams = Streams({{0, 0, 100}, {600, 0, 0}}, Bytes(600, 0), {});
         ExecutableStage stage;
         stage.newCode = {{0, 601, 0x1000}};
         streams.executable = EncodeExecutableStage(stage);
         return HandMade(old, neu, streams);
       },
       kBadStage},
      {"an executable stage that does not invert",
       [&] {
         // The delta was made without it: turning its output back changes the executable.
         DeltaStreams streams = Streams({{0, 0, 100}, {600, 0, 0}}, Bytes(600, 0), {});
         ExecutableStage stage;
         stage.mode64 = true;
         stage.newCode = {{0, 600, 0x1000}};
         streams.executable = EncodeExecutableStage(stage);
         return HandMade(old, neu, streams);
       },
       kWrongResult},
      {"a range-coded stream whose coded bytes end early",
       [&] {
         Bytes d = RangeCodedExtra(kFourLetters);
         d.resize(d.size() - 3);
         return WithHeader(d, [](DeltaHeader& h) { h.extra.stored -= 3; });
       },
       kWrongResult},
      {"a range-coded stream with bytes after its end",
       [&] {
         // More than the decoder takes, even counting the zeros the encoder left out.
         Bytes d = RangeCodedExtra(kFourLetters);
         d.insert(d.end(), 8, 0x55);
         return WithHeader(d, [](DeltaHeader& h) { h.extra.stored += 8; });
       },
       kBadStream},
      {"a range-coded stream that cannot start",
       [&] {
         Bytes d = RangeCodedExtra(kFourLetters);
         // A code outside the coder's first range.
         std::fill_n(d.end() - static_cast<std::ptrdiff_t>(HeaderOf(d).extra.stored), 4, 0xFF);
         return d;
       },
       kBadStream},
  };
  // As the updater applies a delta: to the executable it hashed.
  const platform::Sha256Digest oldDigest = platform::Sha256(old.data(), old.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes delta = c.delta();
    Bytes out;
    const Status applied = ApplyInMemory(delta, old, &out, &oldDigest);
    EXPECT_EQ(applied.code(), c.expected.code) << applied.message();
    EXPECT_EQ(applied.message(), c.expected.message);
    EXPECT_LE(out.size(), neu.size() + 5000) << "written past the stated size";
  }
  // A range-coded stream changed anywhere: it decodes to other bytes, ends early or runs on;
  // either way it is refused and nothing is written past the stated size. (The coder's last
  // flushed bytes carry no information: a change there still gives the right executable.)
  const Bytes ranged = RangeCodedExtra(kFourLetters);
  for (size_t back = 8; back < 1000; back += 97) {
    SCOPED_TRACE("changed " + std::to_string(back) + " bytes before the end");
    Bytes d = ranged;
    d[d.size() - back] ^= 0x10;
    Bytes out;
    EXPECT_FALSE(ApplyInMemory(d, old, &out, &oldDigest).ok());
    EXPECT_LE(out.size(), kFourLetters.size());
  }
}

// A version-2 delta with the executable stage, made by qxpack delta from a hand-made PE release
// and kept with the tests, so that every build of the patcher (the 32-bit Windows one too)
// applies what the differ writes.
TEST(DeltaPatchTest, AppliesAVersionTwoDeltaWithTheExecutableStage) {
  Bytes old, neu;
  testing::SyntheticPeRelease(&old, &neu);
  const Bytes delta = testing::ReadBytes(QX_SOURCE_DIR "/tests/unit/delta/data/synthetic_pe.delta");
  DeltaHeader header;
  ASSERT_TRUE(DecodeDeltaHeader(delta.data(), delta.size(), &header));
  EXPECT_EQ(header.version, kDeltaFormatVersion2);
  EXPECT_GT(header.executable.decoded, 0u);
  const platform::Sha256Digest oldDigest = platform::Sha256(old.data(), old.size());
  Bytes out;
  ASSERT_TRUE(ApplyInMemory(delta, old, &out, &oldDigest).ok());
  EXPECT_EQ(out, neu);
}

std::string Hex(const platform::Sha256Digest& digest) {
  std::string text;
  for (const uint8_t byte : digest) {
    text += "0123456789abcdef"[byte >> 4];
    text += "0123456789abcdef"[byte & 15];
  }
  return text;
}

// A version-2 delta made by qxpack delta between two real 32-bit Windows libraries (Wine's
// d3dcompiler 43 and 47, i386, without their debugging sections; the old one is kept with the
// tests, the new one is named by its digest): its executable stage rewrites 32-bit code. The
// 32-bit Windows build applies it under Wine.
TEST(DeltaPatchTest, AppliesAVersionTwoDeltaBetweenReal32BitWindowsLibraries) {
  const Bytes old = testing::ReadBytes(QX_SOURCE_DIR "/tests/unit/delta/data/d3dcompiler_43.i386.dll");
  const Bytes delta = testing::ReadBytes(QX_SOURCE_DIR "/tests/unit/delta/data/d3dcompiler_i386.delta");
  DeltaHeader header;
  ASSERT_TRUE(DecodeDeltaHeader(delta.data(), delta.size(), &header));
  EXPECT_EQ(header.version, kDeltaFormatVersion2);
  ASSERT_GT(header.executable.decoded, 0u);
  // The stage as the patcher reads it: 32-bit code.
  Bytes stageBytes;
  ASSERT_TRUE(DecodeDeltaStream(delta.data(), delta.size(), header, kDeltaStreamKinds[4], &stageBytes).ok());
  ExecutableStage stage;
  ASSERT_TRUE(
      DecodeExecutableStage(stageBytes.data(), stageBytes.size(), old.size(), header.newSize, &stage));
  EXPECT_FALSE(stage.mode64);
  EXPECT_FALSE(stage.oldCode.empty());

  // Through the files, as the updater applies it; Ok only when the result is d3dcompiler 47.
  const std::string kNewDigest = "565499623bb1b5fc44f74bc23520d548d760c93b158d162d625df6acd0ab6c09";
  testing::TempDir dir;
  platform::FileSystem& files = *platform::DefaultFileSystem();
  const std::string oldPath = dir.path().string() + "/old.dll";
  const std::string deltaPath = dir.path().string() + "/d3dcompiler.delta";
  testing::WriteBytes(oldPath, old);
  testing::WriteBytes(deltaPath, delta);
  FileBytes deltaFile, oldFile;
  ASSERT_TRUE(OpenDeltaFiles(files, deltaPath, oldPath, &deltaFile, &oldFile).ok());
  const platform::Sha256Digest oldDigest = platform::Sha256(old.data(), old.size());
  Bytes out;
  const Status applied = ApplyFromSources(deltaFile, oldFile, &out, &oldDigest);
  ASSERT_TRUE(applied.ok()) << applied.message();
  EXPECT_EQ(out.size(), header.newSize);
  EXPECT_EQ(Hex(platform::Sha256(out.data(), out.size())), kNewDigest);
}

TEST(DeltaPatchTest, TheHeaderRoundTripsAndItsEveryFieldIsChecked) {
  for (const uint32_t version : {kDeltaFormatVersion1, kDeltaFormatVersion2}) {
    SCOPED_TRACE("version " + std::to_string(version));
    DeltaHeader header;
    header.version = version;
    header.oldSize = 1000;
    header.newSize = 600;
    header.oldDigest.fill(0x11);
    header.newDigest.fill(0x22);
    header.control = {6, 10};
    header.zeroRuns = {3, 7};
    header.changes = {0, 0};
    header.extra = {5, 9};
    if (version == kDeltaFormatVersion2) {
      header.zeroRuns.coding = DeltaCoding::kRange;
      header.control.coding = DeltaCoding::kStored;
      header.control.stored = 6;
    }
    const Bytes bytes = EncodeDeltaHeader(header);
    // Version 2: 12, two 2-byte sizes, the digests (8 + 32), the streams 2 + 3 + 1 + 3 + 1.
    ASSERT_EQ(bytes.size(), version == kDeltaFormatVersion1 ? kDeltaHeaderSizeV1 : size_t{66});
    DeltaHeader decoded;
    ASSERT_TRUE(DecodeDeltaHeader(bytes.data(), bytes.size(), &decoded));
    EXPECT_EQ(decoded.version, version);
    EXPECT_EQ(decoded.HeaderSize(), bytes.size());
    EXPECT_EQ(decoded.oldSize, 1000u);
    EXPECT_EQ(decoded.newSize, 600u);
    EXPECT_EQ(decoded.newDigest, header.newDigest);
    EXPECT_TRUE(decoded.MadeFrom(header.oldDigest));
    platform::Sha256Digest other = header.oldDigest;
    other[decoded.OldDigestKept() - 1] ^= 1;
    EXPECT_FALSE(decoded.MadeFrom(other));
    EXPECT_EQ(decoded.extra.stored, 9u);
    EXPECT_EQ(decoded.zeroRuns.coding, header.zeroRuns.coding);
    EXPECT_EQ(decoded.control.coding, header.control.coding);
    const uint64_t control = header.control.stored;
    EXPECT_EQ(decoded.FileSize(), bytes.size() + control + 7 + 9);
    EXPECT_EQ(decoded.StreamOffset(&DeltaHeader::changes), bytes.size() + control + 7);
    EXPECT_FALSE(DecodeDeltaHeader(bytes.data(), bytes.size() - 1, &decoded));

    struct Field {
      const char* what;
      std::function<void(DeltaHeader&)> change;
    };
    const Field impossible[] = {
        {"empty new executable", [](DeltaHeader& h) { h.newSize = 0; }},
        {"new executable over 2 GiB", [](DeltaHeader& h) { h.newSize = kLargestDeltaExecutable + 1; }},
        {"old executable over 2 GiB", [](DeltaHeader& h) { h.oldSize = kLargestDeltaExecutable + 1; }},
        {"no control entries",
         [](DeltaHeader& h) {
           h.control = {0, 0};
         }},
        {"extra stream longer than the new executable",
         [](DeltaHeader& h) {
           h.extra = {601, 605};
         }},
        {"stored size without room for a block header",
         [](DeltaHeader& h) {
           h.extra = {5, 3};
         }},
        {"stored size over the raw size",
         [](DeltaHeader& h) {
           h.extra = {5, 10};
         }},
        {"range-coded, with no bytes",
         [](DeltaHeader& h) {
           h.extra = {5, 0, DeltaCoding::kRange};
         }},
    };
    for (const Field& field : impossible) {
      SCOPED_TRACE(field.what);
      DeltaHeader changed = header;
      field.change(changed);
      const Bytes changedBytes = EncodeDeltaHeader(changed);
      EXPECT_FALSE(DecodeDeltaHeader(changedBytes.data(), changedBytes.size(), &decoded));
    }
  }
}

// Version 1's fixed fields: the flags, and stored bytes for an empty stream.
TEST(DeltaPatchTest, VersionOneFixedFieldsAreChecked) {
  DeltaHeader header;
  header.version = kDeltaFormatVersion1;
  header.oldSize = 1000;
  header.newSize = 600;
  header.control = {6, 10};
  Bytes bytes = EncodeDeltaHeader(header);
  DeltaHeader decoded;
  ASSERT_TRUE(DecodeDeltaHeader(bytes.data(), bytes.size(), &decoded));
  Bytes flags = bytes;
  flags[12] = 1;
  EXPECT_FALSE(DecodeDeltaHeader(flags.data(), flags.size(), &decoded));
  header.changes = {0, 4};
  bytes = EncodeDeltaHeader(header);
  EXPECT_FALSE(DecodeDeltaHeader(bytes.data(), bytes.size(), &decoded));
}

// Version 2's fields: codings from a short list, sizes a coding implies left out, numbers
// written in their shortest form, nothing read past the bytes given.
TEST(DeltaPatchTest, VersionTwoFieldsAreChecked) {
  DeltaHeader header;
  header.version = kDeltaFormatVersion2;
  header.oldSize = 1000;
  header.newSize = 600;
  header.control = {6, 6, DeltaCoding::kRange};
  header.extra = {300, 200, DeltaCoding::kRange};
  const Bytes bytes = EncodeDeltaHeader(header);
  // 12, old size 2, new size 2, digests 40: the control stream's coding at 56.
  constexpr size_t kControl = 56;
  ASSERT_EQ(bytes[kControl], static_cast<uint8_t>(DeltaCoding::kRange));
  DeltaHeader decoded;
  ASSERT_TRUE(DecodeDeltaHeader(bytes.data(), bytes.size(), &decoded));
  struct Change {
    const char* what;
    size_t at;
    uint8_t value;
  };
  const Change changes[] = {
      {"an unknown coding", kControl, 4},
      {"a stream empty but for its sizes", kControl, 0},
      {"stored, with a stored size after it", kControl, 3},
      {"a range-coded stream of no bytes", kControl + 2, 0},
      {"the zero-run stream empty, with a size", kControl + 3, 1},
      {"an old size that does not end", 13, 0x87},
      {"another version", 8, 3},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    Bytes changed = bytes;
    changed[change.at] = change.value;
    EXPECT_FALSE(DecodeDeltaHeader(changed.data(), changed.size(), &decoded));
  }
  // The old size 1000 written in three bytes instead of two.
  Bytes overlong(bytes.begin(), bytes.begin() + 12);
  for (uint8_t byte : {0xE8, 0x87, 0x00}) overlong.push_back(byte);
  overlong.insert(overlong.end(), bytes.begin() + 14, bytes.end());
  EXPECT_FALSE(DecodeDeltaHeader(overlong.data(), overlong.size(), &decoded));
  for (size_t cut = 12; cut < bytes.size(); ++cut) {
    SCOPED_TRACE("cut to " + std::to_string(cut));
    const Bytes shorter(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_FALSE(DecodeDeltaHeader(shorter.data(), shorter.size(), &decoded));
  }
}

TEST(DeltaPatchTest, ObjectKeysAndFileNamesNameTheOldExecutable) {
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

// An installation folder with an old host executable and a delta file that turns it into `neu`.
class DeltaInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = testing::RandomBytes(300000, 8);
    // The old bytes from 1000 on with every 100th byte changed, then 5000 new bytes.
    neu_.assign(old_.begin() + 1000, old_.end());
    Bytes diff(neu_.size(), 0);
    for (size_t i = 0; i < diff.size(); i += 100) {
      diff[i] = 3;
      neu_[i] = static_cast<uint8_t>(neu_[i] + 3);
    }
    const Bytes extra = testing::RunsAndNoise(5000, 9);
    neu_.insert(neu_.end(), extra.begin(), extra.end());
    delta_ = HandMade(old_, neu_, Streams({{0, 0, 1000}, {diff.size(), extra.size(), 0}}, diff, extra));
    folder_ = dir_.path().string() + "/";
    testing::WriteBytes(folder_ + "Quarrytone.exe", old_);
    testing::WriteBytes(Delta(), delta_);
  }
  std::string Delta() const { return folder_ + "2.6.0.BIN.from-old"; }

  testing::TempDir dir_;
  std::string folder_;
  Bytes old_, neu_, delta_;
};

// The old executable, counting what the patcher reads of it.
class CountingBytes : public ByteSource {
 public:
  explicit CountingBytes(const Bytes& bytes) : bytes_(bytes.data(), bytes.size()) {}
  uint64_t size() const override { return bytes_.size(); }
  bool ReadAt(uint64_t offset, uint8_t* out, size_t count) override {
    ++reads;
    bytesRead += count;
    largestRead = std::max(largestRead, count);
    return bytes_.ReadAt(offset, out, count);
  }
  int reads = 0;
  uint64_t bytesRead = 0;
  size_t largestRead = 0;

 private:
  MemoryBytes bytes_;
};

// Short adds far apart read a little of the old executable each, not a whole window; short adds
// close together are read together, whatever their order; a long add reads its bytes once, a
// window at a time.
TEST(DeltaPatchTest, ReadsOfTheOldExecutableAreWhatTheAddsNeed) {
  const Bytes old = testing::RandomBytes(8 << 20, 21);
  struct Case {
    const char* what;
    std::vector<std::pair<uint64_t, uint64_t>> pieces;  // old offset, length
    int reads;
    uint64_t bytesRead;
  };
  std::vector<std::pair<uint64_t, uint64_t>> scattered, near;
  for (uint64_t i = 0; i < 64; ++i) scattered.push_back({(i * 2654435761u) % (old.size() - 200), 200});
  for (uint64_t i = 0; i < 3000; ++i) near.push_back({(1 << 20) + (i * 2654435761u) % (2 << 20), 100});
  const Case cases[] = {
      {"short adds far apart", scattered, 64, 64 * (4 << 10)},
      // Read ahead, in the order of their offsets: a read per MiB.
      {"short adds close together, in any order", near, 3, 3 << 20},
      {"one long add", {{1000, 5 << 20}}, 5, 5 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes neu;
    DeltaStreams streams;
    uint64_t oldAt = 0;
    for (const auto& [offset, length] : c.pieces) {
      AppendDeltaControl({0, 0, static_cast<int64_t>(offset) - static_cast<int64_t>(oldAt)},
                         &streams.control);
      AppendDeltaControl({length, 0, 0}, &streams.control);
      neu.insert(neu.end(), old.begin() + offset, old.begin() + offset + length);
      oldAt = offset + length;
    }
    streams.diff.assign(neu.size(), 0);
    const Bytes delta = HandMade(old, neu, streams);
    MemoryBytes deltaBytes(delta.data(), delta.size());
    CountingBytes oldBytes(old);
    Bytes out;
    ASSERT_TRUE(ApplyFromSources(deltaBytes, oldBytes, &out).ok());
    EXPECT_EQ(out, neu);
    EXPECT_LE(oldBytes.reads, c.reads);
    EXPECT_LE(oldBytes.bytesRead, c.bytesRead);
    EXPECT_LE(oldBytes.largestRead, size_t{1} << 20);
  }
}

// With the executable stage, adds that run forward through an old executable larger than the
// window, as a point release's alignment has them, see the old executable as the stage rewrites
// it whole, and read each of its bytes about once: the window slides on, keeping what it read and
// rewrote, and a jump ahead within it starts the stage again from a checkpoint.
TEST(DeltaPatchTest, TheStageRewritesASlidingWindowAsTheWholeFile) {
  const std::vector<testing::SyntheticFunction> functions = testing::SyntheticFunctions(70000, 4);
  const Bytes old = testing::SyntheticPe(functions, Bytes(4096 * 8, 1));
  uint64_t codeSize = 0;
  for (const testing::SyntheticFunction& function : functions)
    codeSize += testing::SyntheticFunctionSize(function);
  ASSERT_GT(old.size(), size_t{3} << 20);
  ExecutableStage stage;
  stage.mode64 = true;
  stage.oldCode = {{0x400, codeSize, 0x1000}};
  stage.map = {{0x1000, 0x1400, static_cast<uint32_t>(codeSize)}};  // every function moved
  Bytes rewritten = old;
  RewriteOldExecutable(stage, rewritten.data(), rewritten.size());

  struct Case {
    const char* what;
    uint64_t shortest, longest;  // of an add
    int64_t back, on;            // the seek after it, from -back to +on
  };
  const Case cases[] = {
      {"small seeks back and on", 200, 6200, 2000, 2000},
      {"jumps on", 17000, 30000, 0, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mt19937 rng(9);
    DeltaStreams streams;
    Bytes neu;
    uint64_t oldAt = 0;
    for (uint64_t offset = 0x500; offset + c.longest < old.size();) {
      const uint64_t length = c.shortest + rng() % (c.longest - c.shortest);
      AppendDeltaControl({0, 0, static_cast<int64_t>(offset) - static_cast<int64_t>(oldAt)},
                         &streams.control);
      AppendDeltaControl({length, 0, 0}, &streams.control);
      neu.insert(neu.end(), rewritten.begin() + offset, rewritten.begin() + offset + length);
      oldAt = offset + length;
      offset = oldAt - c.back + rng() % (c.back + c.on);
    }
    streams.diff.assign(neu.size(), 0);
    streams.executable = EncodeExecutableStage(stage);
    const Bytes delta = HandMade(old, neu, streams, kDeltaFormatVersion2);
    MemoryBytes deltaBytes(delta.data(), delta.size());
    CountingBytes oldBytes(old);
    Bytes out;
    ASSERT_TRUE(ApplyFromSources(deltaBytes, oldBytes, &out).ok());
    EXPECT_TRUE(out == neu) << "the stage's rewrite differs from the whole file's";
    // The stage's one sweep reads the code once; the adds read the rest about once, in large reads.
    EXPECT_LE(oldBytes.bytesRead, codeSize + old.size() + (1 << 20));
    EXPECT_LE(oldBytes.reads, static_cast<int>((codeSize + old.size()) / (256 << 10)));
    EXPECT_LE(oldBytes.largestRead, (size_t{1} << 20) + 16) << "a window and the stage's look past its end";
  }
}

// The temporary files (of the file service's naming) left in `folder`.
int TemporaryFilesIn(platform::FileSystem& files, const std::string& folder) {
  std::vector<std::string> names;
  EXPECT_TRUE(files.ListFolder(folder, &names).ok());
  int count = 0;
  for (const std::string& name : names) count += platform::IsTemporaryFileName(name) ? 1 : 0;
  return count;
}

TEST_F(DeltaInstallTest, AppliesThroughTheFilesAndSwapsKeepingPrev) {
  platform::FileSystem& files = *platform::DefaultFileSystem();
  {
    FileBytes delta, old;
    ASSERT_TRUE(delta.Open(files, Delta()));
    ASSERT_TRUE(old.Open(files, folder_ + "Quarrytone.exe"));
    const platform::Sha256Digest oldDigest = platform::Sha256(old_.data(), old_.size());
    Bytes out;
    ASSERT_TRUE(ApplyFromSources(delta, old, &out, &oldDigest).ok());
    EXPECT_EQ(out, neu_);
  }  // closed, as the installation's own reads are before its swap

  EXPECT_EQ(InstallDeltaFile(files, folder_, Delta()), InstallOutcome::kInstalled);
  EXPECT_EQ(testing::ReadBytes(folder_ + "Quarrytone.exe"), neu_);
  EXPECT_EQ(testing::ReadBytes(folder_ + "prev"), old_);
  EXPECT_EQ(TemporaryFilesIn(files, folder_), 0);
}

TEST_F(DeltaInstallTest, ADeltaThatDoesNotApplyLeavesTheHostAndNoTemporaryFile) {
  platform::FileSystem& files = *platform::DefaultFileSystem();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    InstallOutcome expected;
  };
  const Case cases[] = {
      {"wrong target hash",
       [&] {
         Bytes wrong = delta_;
         wrong[HeaderOf(wrong).NewDigestOffset() + 6] ^= 1;
         testing::WriteBytes(Delta(), wrong);
       },
       InstallOutcome::kBadPackage},
      {"another host executable",
       [&] { testing::WriteBytes(folder_ + "Quarrytone.exe", testing::RandomBytes(300000, 10)); },
       InstallOutcome::kBadPackage},
      {"no delta file", [&] { files.RemoveFile(Delta()); }, InstallOutcome::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    c.arrange();
    const Bytes host = testing::ReadBytes(folder_ + "Quarrytone.exe");
    EXPECT_EQ(InstallDeltaFile(files, folder_, Delta()), c.expected);
    EXPECT_EQ(testing::ReadBytes(folder_ + "Quarrytone.exe"), host);
    EXPECT_FALSE(files.FileExists(folder_ + "prev"));
    EXPECT_EQ(TemporaryFilesIn(files, folder_), 0);
  }
}

}  // namespace
}  // namespace qx
