// update.state: a whole file reads back as written; every damage (a flipped byte, a cut, a
// byte too many, an unknown format) reads as damaged, never as a different state; a FIFO, a
// link or a folder planted under the name is refused without waiting, and so is a large file
// (updater_state_posix_test.cc).
#include "state/updater_state.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace qx {
namespace {

using platform::Status;
using qx::testing::TempDir;

// Gives each section of the state a value that differs from the default, so a section lost in
// encoding or decoding shows up in the tests that use it.
UpdaterState FullState() {
  UpdaterState state;
  state.hasFloor = true;
  state.floor = {2, 6, 0};
  state.swap.kind = PendingSwap::Kind::kInstall;
  state.swap.from = {2, 5, 9999};
  state.swap.to = {2, 6, 0};
  state.swap.hostKnown = true;
  // Neighbouring bytes differ, so a shifted or reordered copy would not compare equal.
  for (size_t i = 0; i < state.swap.hostBefore.size(); ++i)
    state.swap.hostBefore[i] = static_cast<uint8_t>(i * 7);
  state.probation = {true, {2, 6, 0}, {2, 5, 9999}, 2, 1};
  state.refused = {{2, 6, 1}, {3, 0, 0}};
  // The negative time checks that the sign survives, and the etags keep their own quotes as part
  // of the text.
  state.rejected = {{"qx/2/6.0.BIN", "\"0123abcd\"", 1767225600}, {"qx/2/6.0.BIN.from-ab", "\"e\"", -5}};
  return state;
}

// Comparing encodings alone would miss a field that the encoder leaves out, since both sides would
// lack it. The direct comparisons below cover some of the fields for that reason.
void ExpectSame(const UpdaterState& a, const UpdaterState& b) {
  EXPECT_EQ(EncodeUpdaterState(a), EncodeUpdaterState(b));
  EXPECT_EQ(a.floor, b.floor);
  EXPECT_EQ(a.swap.hostBefore, b.swap.hostBefore);
  // Must stop here on a mismatch, because the loop indexes both lists by the size of the first.
  ASSERT_EQ(a.rejected.size(), b.rejected.size());
  for (size_t i = 0; i < a.rejected.size(); ++i) {
    EXPECT_EQ(a.rejected[i].key, b.rejected[i].key);
    EXPECT_EQ(a.rejected[i].etag, b.rejected[i].etag);
    EXPECT_EQ(a.rejected[i].rejectedAtUnixSeconds, b.rejected[i].rejectedAtUnixSeconds);
  }
}

TEST(UpdaterStateTest, AWholeFileReadsBackAsWritten) {
  for (const UpdaterState& state : {UpdaterState(), FullState()}) {
    const std::vector<uint8_t> bytes = EncodeUpdaterState(state);
    UpdaterState read;
    ASSERT_TRUE(DecodeUpdaterState(bytes.data(), bytes.size(), &read).ok());
    ExpectSame(state, read);
  }
  TempDir dir;
  ASSERT_TRUE(WriteUpdaterState(*platform::DefaultFileSystem(), dir.File("update.state"), FullState()).ok());
  UpdaterState read;
  ASSERT_TRUE(ReadUpdaterState(*platform::DefaultFileSystem(), dir.File("update.state"), &read).ok());
  ExpectSame(FullState(), read);
}

// Pins the bytes on disk: a 12-byte header, the body, then a 32-byte SHA-256. The floor opens the
// body with 13 bytes, one flag and three 4-byte numbers, so major starts at 13, minor at 17 and
// build at 21.
TEST(UpdaterStateTest, TheLayoutIsLittleEndianWithAChecksumAtTheEnd) {
  UpdaterState state;
  state.hasFloor = true;
  // Four different bytes in the build number make the byte order visible: 0x01020304 must be
  // stored as 4, 3, 2, 1.
  state.floor = {2, 6, 0x01020304};
  const std::vector<uint8_t> bytes = EncodeUpdaterState(state);
  ASSERT_GE(bytes.size(), 12u + 13u + 32u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "QXUS");
  EXPECT_EQ(bytes[4], 1);
  EXPECT_EQ(bytes[5], 0);
  // The length in the header counts the body only, without the 12 bytes before it or the 32 after
  // it.
  EXPECT_EQ(bytes[8] | bytes[9] << 8, static_cast<int>(bytes.size() - 12 - 32));
  EXPECT_EQ(bytes[12], 1);  // the floor is present
  EXPECT_EQ(bytes[13], 2);  // major, little-endian
  const std::vector<uint8_t> build(bytes.begin() + 21, bytes.begin() + 25);
  EXPECT_EQ(build, (std::vector<uint8_t>{4, 3, 2, 1}));
  // The checksum covers the header as well as the body, so a change to the format number or the
  // length is caught too.
  const platform::Sha256Digest digest = platform::Sha256(bytes.data(), bytes.size() - 32);
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), bytes.end() - 32));
}

TEST(UpdaterStateTest, EveryDamageReadsAsDamaged) {
  const std::vector<uint8_t> whole = EncodeUpdaterState(FullState());
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    UpdaterState read;
    EXPECT_TRUE(DecodeUpdaterState(whole.data(), cut, &read).IsCorruption()) << "cut at " << cut;
    // The encoded state has a floor, so this shows that a failed decode does not leave that part
    // of the result in the caller's state.
    EXPECT_FALSE(read.hasFloor);
  }
  for (size_t at = 0; at < whole.size(); ++at) {
    std::vector<uint8_t> damaged = whole;
    // Flipping one bit always changes the byte, and the loop also reaches the header and the
    // checksum itself.
    damaged[at] ^= 0x01;
    UpdaterState read;
    EXPECT_TRUE(DecodeUpdaterState(damaged.data(), damaged.size(), &read).IsCorruption()) << "byte " << at;
  }
  std::vector<uint8_t> longer = whole;
  longer.push_back(0);
  UpdaterState read;
  EXPECT_TRUE(DecodeUpdaterState(longer.data(), longer.size(), &read).IsCorruption());
}

// A body whose checksum matches but whose values are out of range (a writer's bug, or a file
// made to look whole) is refused too.
TEST(UpdaterStateTest, ABodyOutOfRangeIsRefusedEvenWithAGoodChecksum) {
  const std::vector<uint8_t> whole = EncodeUpdaterState(UpdaterState());
  // Changes one body byte and computes the checksum again over the same number of bytes. Length
  // and checksum then both hold, leaving only the checks on the values to refuse the result.
  auto resealed = [&](size_t at, uint8_t value) {
    std::vector<uint8_t> bytes(whole.begin(), whole.end() - 32);
    bytes[at] = value;
    const platform::Sha256Digest digest = platform::Sha256(bytes.data(), bytes.size());
    bytes.insert(bytes.end(), digest.begin(), digest.end());
    return bytes;
  };
  const size_t swap_kind = 12 + 13;
  // Both lists are empty in a default state, so their one-byte counts are the last two bytes of
  // the body, refused versions first. These offsets would not hold for a state with entries.
  const size_t refused_count = whole.size() - 32 - 2;
  const size_t rejected_count = whole.size() - 32 - 1;
  // The first two cases put a bad value in the floor's flag and in the swap kind. The others raise
  // a count with no entries behind it; in the last one, a count of 1 promises an entry where the
  // body already ends.
  for (auto [at, value] : {std::pair<size_t, uint8_t>{12, 2},
                           {swap_kind, 3},
                           {refused_count, 9},
                           {rejected_count, 17},
                           {rejected_count, 1}}) {
    SCOPED_TRACE(at);
    const std::vector<uint8_t> bytes = resealed(at, value);
    UpdaterState read;
    EXPECT_TRUE(DecodeUpdaterState(bytes.data(), bytes.size(), &read).IsCorruption());
  }
}

TEST(UpdaterStateTest, RefusedVersionsAndRejectedObjectsAreBounded) {
  UpdaterState state;
  // Adds builds 0 to 19, more than the list keeps, so the early ones are pushed out while 19
  // stays.
  for (uint32_t build = 0; build < 20; ++build) RefuseVersion(&state, {2, 6, build});
  RefuseVersion(&state, {2, 6, 19});
  EXPECT_EQ(state.refused.size(), kMaxRefusedVersions);
  EXPECT_TRUE(IsRefused(state, {2, 6, 19}));
  EXPECT_FALSE(IsRefused(state, {2, 6, 0})) << "the oldest went first";

  for (int i = 0; i < 40; ++i) NoteRejectedObject(&state, "qx/key" + std::to_string(i), "\"e\"", 1000);
  // A very long key and etag on top of a full list test the size limit: the encoded state must
  // still fit in what the reader accepts.
  NoteRejectedObject(&state, std::string(1000, 'k'), std::string(1000, 'e'), 1000);
  EXPECT_EQ(state.rejected.size(), kMaxRejectedObjects);
  const std::vector<uint8_t> bytes = EncodeUpdaterState(state);
  EXPECT_LE(bytes.size(), kUpdaterStateLimit);
  UpdaterState read;
  EXPECT_TRUE(DecodeUpdaterState(bytes.data(), bytes.size(), &read).ok());
  // Looking up the same long key after a round trip must still find its note, so the bound on size
  // may not cost the match.
  EXPECT_NE(StandingRejection(read, std::string(1000, 'k'), 1000), nullptr);
}

TEST(UpdaterStateTest, ARejectionStandsForADay) {
  UpdaterState state;
  NoteRejectedObject(&state, "qx/2/6.0.BIN", "\"a\"", 100000);
  // A second note for the same key replaces the first, and the later etag is the one kept.
  NoteRejectedObject(&state, "qx/2/6.0.BIN", "\"b\"", 100000);
  ASSERT_EQ(state.rejected.size(), 1u) << "one note per key";
  EXPECT_EQ(state.rejected[0].etag, "\"b\"");
  struct Case {
    int64_t now;
    bool standing;
  };
  // The hold includes the second of the note and excludes its end: it stands at 100000 and one
  // second before the hold runs out, but not once it has. At 99999, before the note was made, it
  // does not stand either, so a clock set back does not prolong it.
  for (const Case& c : {Case{100000, true}, Case{100000 + kRejectionHoldSeconds - 1, true},
                        Case{100000 + kRejectionHoldSeconds, false}, Case{99999, false}}) {
    EXPECT_EQ(StandingRejection(state, "qx/2/6.0.BIN", c.now) != nullptr, c.standing) << c.now;
  }
  EXPECT_EQ(StandingRejection(state, "qx/2/6.1.BIN", 100000), nullptr);
  ForgetRejectedObject(&state, "qx/2/6.0.BIN");
  EXPECT_TRUE(state.rejected.empty());
}

}  // namespace
}  // namespace qx
