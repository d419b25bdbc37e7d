// Deltas from the differ to the patcher: byte-exact results on a table of edits and on two real
// builds.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "delta/differ.h"
#include "delta/executable_layout.h"
#include "delta/format.h"
#include "delta/patch.h"
#include "platform/coding.h"
#include "platform/crypto.h"
#include "support/temp_dir.h"
#include "unit/codec/test_inputs.h"
#include "unit/delta/delta_support.h"
#include "unit/delta/executable_support.h"

namespace qx {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::ApplyInMemory;

// Something like code: short instructions with 32-bit operands, some of them addresses.
Bytes CodeLike(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < size) {
    const uint32_t kind = rng() % 4;
    out.push_back(static_cast<uint8_t>(kind == 0 ? 0xE8 : 0x48 + kind));
    const uint32_t operand = kind == 0 ? 0x1000 + rng() % 0x4000 : rng() % 64;
    PutFixed32(&out, operand);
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

TEST(DeltaDifferTest, AppliedToItsOldExecutableGivesTheNewOneByteForByte) {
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
      {"relocated operands after an insertion", code,
       Relocated(Spliced(code, 100000, 0, noise), 100000, 5000)},
      {"nothing in common", testing::RandomBytes(70000, 3), testing::RandomBytes(90000, 4)},
      {"long zero runs", Bytes(200000, 0), Spliced(Bytes(300000, 0), 150000, 0, noise)},
      {"new far larger than a block", code, Spliced(Spliced(code, 10, 0, code), 500000, 100, noise)},
  };
  for (const uint32_t version : {kDeltaFormatVersion1, kDeltaFormatVersion2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", version " + std::to_string(version));
      const Bytes delta = MakeDelta(c.old.data(), c.old.size(), c.neu.data(), c.neu.size(), 2, {}, version);
      Bytes out;
      const platform::Sha256Digest oldDigest = platform::Sha256(c.old.data(), c.old.size());
      ASSERT_TRUE(ApplyInMemory(delta, c.old, &out, &oldDigest).ok());
      EXPECT_EQ(out, c.neu);
      // The thread count does not show in the delta.
      EXPECT_EQ(MakeDelta(c.old.data(), c.old.size(), c.neu.data(), c.neu.size(), 1, {}, version), delta);
    }
  }
  // Small edits make small deltas.
  const Bytes edited = Relocated(Spliced(code, 100000, 0, noise), 100000, 5000);
  const size_t v1 =
      MakeDelta(code.data(), code.size(), edited.data(), edited.size(), 1, {}, kDeltaFormatVersion1).size();
  const size_t v2 =
      MakeDelta(code.data(), code.size(), edited.data(), edited.size(), 1, {}, kDeltaFormatVersion2).size();
  EXPECT_LT(v1, edited.size() / 5);
  // The entropy stage of version 2 pays for itself.
  EXPECT_LT(v2, v1 * 9 / 10) << v1 << " " << v2;
}

// A release of a hand-made PE: a function inserted near the start moves every function after it,
// and so changes most call offsets; another function gains calls. The executable stage makes
// those moves cost nothing.
TEST(DeltaDifferTest, TheExecutableStageMakesMovedReferencesCostNothing) {
  std::vector<testing::SyntheticFunction> functions = testing::SyntheticFunctions(6000, 7);
  const Bytes data = testing::RandomBytes(4096 * 8, 8);
  const Bytes old = testing::SyntheticPe(functions, data);
  // Calls name functions by their place: those after the insertion move up by three.
  for (testing::SyntheticFunction& function : functions) {
    for (size_t& call : function.calls) call += call >= 100 ? 3 : 0;
  }
  const std::vector<testing::SyntheticFunction> inserted = testing::SyntheticFunctions(3, 9);
  functions.insert(functions.begin() + 100, inserted.begin(), inserted.end());
  functions[3000].calls.push_back(17);
  const Bytes neu = testing::SyntheticPe(functions, data);
  const Bytes delta = MakeDelta(old.data(), old.size(), neu.data(), neu.size());
  DeltaHeader header;
  ASSERT_TRUE(DecodeDeltaHeader(delta.data(), delta.size(), &header));
  EXPECT_GT(header.executable.decoded, 0u) << "the stage was used";
  Bytes out;
  ASSERT_TRUE(ApplyInMemory(delta, old, &out).ok());
  EXPECT_EQ(out, neu);
  // The same bytes, not an executable (no MZ): the plain path.
  Bytes oldPlain = old, newPlain = neu;
  oldPlain[0] = newPlain[0] = 'X';
  const Bytes plain = MakeDelta(oldPlain.data(), oldPlain.size(), newPlain.data(), newPlain.size());
  ASSERT_TRUE(DecodeDeltaHeader(plain.data(), plain.size(), &header));
  EXPECT_EQ(header.executable.decoded, 0u);
  EXPECT_LT(delta.size() * 10, plain.size())
      << delta.size() << " with the stage, " << plain.size() << " without";
}

// The same kind of release with an unwind table and relocated pointers to the functions: the old
// file's are carried through the map, so that the moved functions' entries cost next to nothing
// against the same files whose tables no directory names.
TEST(DeltaDifferTest, AddressesHeldInDataCostNothingWhenOnlyTheirTargetsMoved) {
  std::vector<testing::SyntheticFunction> functions = testing::SyntheticFunctions(4000, 21);
  const Bytes old = testing::SyntheticPeWithTables(functions);
  for (testing::SyntheticFunction& function : functions) {
    for (size_t& call : function.calls) call += call >= 100 ? 3 : 0;
  }
  const std::vector<testing::SyntheticFunction> inserted = testing::SyntheticFunctions(3, 22);
  functions.insert(functions.begin() + 100, inserted.begin(), inserted.end());
  const Bytes neu = testing::SyntheticPeWithTables(functions);
  const Bytes delta = MakeDelta(old.data(), old.size(), neu.data(), neu.size());
  Bytes out;
  ASSERT_TRUE(ApplyInMemory(delta, old, &out).ok());
  EXPECT_EQ(out, neu);
  // Both files with their data directories emptied: the tables are then only bytes.
  auto withoutDirectories = [](Bytes file) {
    std::fill(file.begin() + 0x40 + 24 + 112, file.begin() + 0x40 + 24 + 240, 0);
    return file;
  };
  const Bytes oldBare = withoutDirectories(old), newBare = withoutDirectories(neu);
  const Bytes bare = MakeDelta(oldBare.data(), oldBare.size(), newBare.data(), newBare.size());
  ASSERT_TRUE(ApplyInMemory(bare, oldBare, &out).ok());
  EXPECT_EQ(out, newBare);
  EXPECT_LT(delta.size() * 3, bare.size())
      << delta.size() << " with the fields, " << bare.size() << " without";
}

// A data table of 32-bit offsets into a blob of names, as compilers' runtime tables hold them: a
// name inserted in the middle moves every offset after it, and the differ learns how.
// Each entry: the offset, then 0 to 3 words of its own that do not move.
Bytes NameTable(const std::vector<std::string>& names, std::vector<size_t>* entries) {
  Bytes table, blob;
  entries->clear();
  for (const std::string& name : names) {
    entries->push_back(table.size());
    PutFixed32(&table, static_cast<uint32_t>(blob.size()));
    for (size_t i = 0; i < name.size() % 4; ++i)
      PutFixed32(&table, static_cast<uint32_t>(name[i] * 0x9E3779B1u));
    blob.insert(blob.end(), name.begin(), name.end());
  }
  table.insert(table.end(), blob.begin(), blob.end());
  table.resize((table.size() + 0xFFF) & ~size_t{0xFFF}, 0);
  return table;
}

TEST(DeltaDifferTest, OffsetsHeldInDataCostLittleWhenWhatTheyCountMoved) {
  // Code that moves as well, so that the executable stage pays for itself in both deltas.
  std::vector<testing::SyntheticFunction> functions = testing::SyntheticFunctions(2000, 31);
  for (testing::SyntheticFunction& function : functions) {
    for (size_t& call : function.calls) call += call >= 100 ? 3 : 0;
  }
  const std::vector<testing::SyntheticFunction> inserted = testing::SyntheticFunctions(3, 33);
  std::vector<testing::SyntheticFunction> newFunctions = functions;
  newFunctions.insert(newFunctions.begin() + 100, inserted.begin(), inserted.end());
  std::vector<std::string> names;
  std::mt19937 rng(32);
  for (int i = 0; i < 3000; ++i)
    names.push_back("name" + std::to_string(rng() % 100000) + "_" + std::to_string(i));
  std::vector<size_t> entries;
  const Bytes old = testing::SyntheticPe(testing::SyntheticFunctions(2000, 31), NameTable(names, &entries));
  std::vector<std::string> more = names;
  more.insert(more.begin() + 1000, "an_inserted_name");
  const Bytes table = NameTable(more, &entries);
  const Bytes neu = testing::SyntheticPe(newFunctions, table);
  const Bytes delta = MakeDelta(old.data(), old.size(), neu.data(), neu.size());
  Bytes out;
  ASSERT_TRUE(ApplyInMemory(delta, old, &out).ok());
  EXPECT_EQ(out, neu);
  // The same new file with the offsets after the insertion left as they were: only the table's
  // new entry and name differ. The moved offsets may cost little more than that.
  Bytes unmoved = neu;
  for (size_t i = 1001; i < more.size(); ++i) {
    uint8_t* field = unmoved.data() + (unmoved.size() - table.size() + entries[i]);
    EncodeFixed32(field, DecodeFixed32(field) - 16);
  }
  const Bytes reference = MakeDelta(old.data(), old.size(), unmoved.data(), unmoved.size());
  EXPECT_LT(delta.size(), reference.size() + 300) << delta.size() << " moved, " << reference.size() << " not";
}

// Real x64 and x86 Windows libraries (Wine's builds): a delta between two related ones, with their
// unwind tables and relocations, applies exactly. Small ones (270 KB), so the sanitizer builds
// make the delta in seconds.
TEST(DeltaDifferTest, RealWindowsLibrariesWithRelocationsRoundTrip) {
  const struct {
    const char* old;
    const char* neu;
  } pairs[] = {
      {"/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/xinput1_3.dll",
       "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/xinput1_4.dll"},
      {"/usr/lib/i386-linux-gnu/wine/i386-windows/xinput1_3.dll",
       "/usr/lib/i386-linux-gnu/wine/i386-windows/xinput1_4.dll"},
  };
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair.old);
    if (!std::filesystem::exists(pair.old) || !std::filesystem::exists(pair.neu)) continue;
    const Bytes old = testing::ReadBytes(pair.old);
    const Bytes neu = testing::ReadBytes(pair.neu);
    ExecutableLayout layout;
    ASSERT_TRUE(ParseExecutableLayout(old.data(), old.size(), &layout));
    uint64_t imageBase = 0;
    uint32_t imageSize = 0;
    std::vector<AddressField> fields;
    ASSERT_TRUE(FindDataAddressFields(old.data(), old.size(), layout, &imageBase, &imageSize, &fields));
    const Bytes delta = MakeDelta(old.data(), old.size(), neu.data(), neu.size());
    Bytes out;
    ASSERT_TRUE(ApplyInMemory(delta, old, &out).ok());
    EXPECT_EQ(out, neu);
  }
}

TEST(DeltaDifferTest, TwoRealBuildsOfTheSampleHost) {
  const Bytes old = testing::ReadBytes(QX_BIN_DIR "/sample-host-2.5.9999");
  const Bytes neu = testing::ReadBytes(QX_BIN_DIR "/sample-host-2.6.0");
  ASSERT_GT(old.size(), 10000u);
  ASSERT_NE(old, neu);
  for (const uint32_t version : {kDeltaFormatVersion1, kDeltaFormatVersion2}) {
    SCOPED_TRACE("version " + std::to_string(version));
    const Bytes delta = MakeDelta(old.data(), old.size(), neu.data(), neu.size(), 2, {}, version);
    Bytes out;
    ASSERT_TRUE(ApplyInMemory(delta, old, &out).ok());
    EXPECT_EQ(out, neu);
    EXPECT_LT(delta.size(), neu.size() / 20);
  }
}

}  // namespace
}  // namespace qx
