// The executable stage: the x86 length decoder on a table of encodings, the executable layouts
// it trusts and those it refuses, the stage's own stream, and the rewriting turned back exactly
// however the bytes are cut into windows and pieces.
#include "delta/exe_stage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "delta/executable_layout.h"
#include "delta/x86_decode.h"
#include "support/temp_dir.h"
#include "unit/codec/test_inputs.h"
#include "unit/delta/executable_support.h"

namespace qx {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(ExeStageTest, TheLengthDecoderFindsLengthsAndRelativeFields) {
  struct Case {
    const char* what;
    Bytes code;
    bool mode64;
    int length;
    int field;
  };
  const Case cases[] = {
      {"call rel32", {0xE8, 1, 2, 3, 4}, true, 5, 1},
      {"jmp rel32", {0xE9, 1, 2, 3, 4}, false, 5, 1},
      {"jcc rel32", {0x0F, 0x84, 1, 2, 3, 4}, true, 6, 2},
      {"jcc rel8", {0x74, 0x10}, true, 2, -1},
      {"call rel16 (32-bit, 66)", {0x66, 0xE8, 1, 2}, false, 4, -1},
      {"mov rax, [rip+disp32]", {0x48, 0x8B, 0x05, 1, 2, 3, 4}, true, 7, 3},
      {"mov eax, [disp32] (32-bit: absolute)", {0x8B, 0x05, 1, 2, 3, 4}, false, 6, -1},
      {"cmp byte [rip+disp32], imm8", {0x80, 0x3D, 1, 2, 3, 4, 9}, true, 7, 2},
      {"SIB with disp32 and no base", {0x8B, 0x04, 0x25, 1, 2, 3, 4}, true, 7, -1},
      {"mov r64, imm64", {0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}, true, 10, -1},
      {"mov r32, imm32", {0xB8, 1, 2, 3, 4}, true, 5, -1},
      {"test eax, imm32 (F7 /0)", {0xF7, 0xC0, 1, 2, 3, 4}, true, 6, -1},
      {"neg eax (F7 /3)", {0xF7, 0xD8}, true, 2, -1},
      {"16-bit addressing (32-bit, 67)", {0x67, 0x8B, 0x06, 1, 2}, false, 5, -1},
      {"VEX vmovdqu ymm, [rip+disp32]", {0xC5, 0xFE, 0x6F, 0x05, 1, 2, 3, 4}, true, 8, 4},
      {"three-byte 0F 3A with imm8", {0x66, 0x0F, 0x3A, 0x0F, 0xC1, 8}, true, 6, -1},
      {"lock cmpxchg [rip+disp32]", {0xF0, 0x0F, 0xB1, 0x0D, 1, 2, 3, 4}, true, 8, 4},
      {"enter imm16, imm8", {0xC8, 1, 2, 3}, true, 4, -1},
      {"cut short", {0xE8, 1, 2}, true, 0, -1},
      {"only prefixes", {0x66, 0x66, 0x66}, true, 0, -1},
      {"invalid in 64-bit mode (push es)", {0x06}, true, 0, -1},
      {"push es in 32-bit mode", {0x06}, false, 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const X86Instruction instruction = DecodeX86(c.code.data(), c.code.size(), c.mode64);
    if (c.mode64) {
      EXPECT_EQ(instruction.absolute32[0], -1) << "64-bit code has no absolute fields";
      EXPECT_EQ(instruction.absolute32[1], -1);
    }
    EXPECT_EQ(instruction.length, c.length);
    if (c.length > 0) {
      EXPECT_EQ(instruction.relative32, c.field);
    }
  }
}

Bytes DataSection() { return testing::RandomBytes(4096 * 8, 40); }

// 32-bit code: the fields that may hold an absolute address.
TEST(ExeStageTest, TheLengthDecoderFindsAbsoluteFieldsIn32BitCode) {
  struct Case {
    const char* what;
    Bytes code;
    int displacement;
    int immediate;
  };
  const Case cases[] = {
      {"mov eax, [disp32]", {0x8B, 0x05, 1, 2, 3, 4}, 2, -1},
      {"call [disp32] (an import)", {0xFF, 0x15, 1, 2, 3, 4}, 2, -1},
      {"jmp [disp32 + eax*4] (a jump table)", {0xFF, 0x24, 0x85, 1, 2, 3, 4}, 3, -1},
      {"mov eax, [ebx + disp32]", {0x8B, 0x83, 1, 2, 3, 4}, 2, -1},
      {"mov eax, [ebx + disp8]", {0x8B, 0x43, 1}, -1, -1},
      {"push imm32", {0x68, 1, 2, 3, 4}, -1, 1},
      {"mov ecx, imm32", {0xB9, 1, 2, 3, 4}, -1, 1},
      {"mov dword [disp32], imm32", {0xC7, 0x05, 1, 2, 3, 4, 5, 6, 7, 8}, 2, 6},
      {"mov ax, imm16 (66)", {0x66, 0xB8, 1, 2}, -1, -1},
      {"mov eax, moffs32", {0xA1, 1, 2, 3, 4}, -1, 1},
      {"call rel32 (relative, not absolute)", {0xE8, 1, 2, 3, 4}, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const X86Instruction instruction = DecodeX86(c.code.data(), c.code.size(), false);
    ASSERT_EQ(instruction.length, c.code.size());
    EXPECT_EQ(instruction.absolute32[0], c.displacement);
    EXPECT_EQ(instruction.absolute32[1], c.immediate);
  }
}

TEST(ExeStageTest, LayoutsAreTrustedOnlyWhenEveryFieldFits) {
  const Bytes pe = testing::SyntheticPe(testing::SyntheticFunctions(200, 1), DataSection());
  ExecutableLayout layout;
  ASSERT_TRUE(ParseExecutableLayout(pe.data(), pe.size(), &layout));
  EXPECT_TRUE(layout.mode64);
  ASSERT_EQ(layout.sections.size(), 2u);
  EXPECT_TRUE(layout.sections[0].code);
  EXPECT_FALSE(layout.sections[1].code);
  ASSERT_EQ(CodeRanges(layout).size(), 1u);
  EXPECT_EQ(CodeRanges(layout)[0].offset, 0x400u);
  EXPECT_EQ(CodeRanges(layout)[0].address, 0x1000u);

  struct Change {
    const char* what;
    size_t at;
    uint32_t value;
  };
  const size_t section = 0x40 + 24 + 0xF0;
  const Change malformed[] = {
      {"not MZ", 0, 'X'},
      {"PE header past the end", 0x3C, 0x7FFFFFF0},
      {"another machine", 0x44, 0x01C4},  // ARM
      {"no sections", 0x46, 0},
      {"more sections than any executable has", 0x46, 97},
      {"an optional header too small", 0x54, 0x10},
      {"a 32-bit optional header in a 64-bit file", 0x58, 0x010B},
      {"a section's raw data past the end", section + 16, 0x7FFFFFFF},
      {"a section past the image size", section + 12, 0x7FFFF000},
  };
  for (const Change& change : malformed) {
    SCOPED_TRACE(change.what);
    Bytes changed = pe;
    if (change.value > 0xFFFF || change.at == 0x3C || change.at % 4 == 0)
      EncodeFixed32(changed.data() + change.at, change.value);
    else
      changed[change.at] = static_cast<uint8_t>(change.value),
      changed[change.at + 1] = static_cast<uint8_t>(change.value >> 8);
    EXPECT_FALSE(ParseExecutableLayout(changed.data(), changed.size(), &layout));
  }
  EXPECT_FALSE(ParseExecutableLayout(pe.data(), 0x180, &layout)) << "truncated in the section table";
}

TEST(ExeStageTest, OverlappingCodeSectionsKeepTheFirst) {
  ExecutableLayout layout;
  layout.sections = {{0x1000, 0x800, 0x2000, true},
                     {0x1400, 0x800, 0x9000, true},
                     {0x1800, 0x100, 0x3000, false},
                     {0x400, 0x100, 0x1000, true}};
  const std::vector<CodeRange> ranges = CodeRanges(layout);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0].offset, 0x400u);
  EXPECT_EQ(ranges[1].offset, 0x1000u);
}

ExecutableStage SampleStage(uint64_t oldSize, uint64_t newSize) {
  ExecutableStage stage;
  stage.mode64 = true;
  stage.oldCode = {{0x400, oldSize / 2, 0x1000}, {oldSize / 2 + 0x400, 100, 0x90000}};
  stage.newCode = {{0x400, newSize - 0x400, 0x1000}};
  stage.map = {{0x1000, 0x1000, 500}, {0x2000, 0x2100, 4000}, {0x9000, 0x8000, 1}};
  return stage;
}

TEST(ExeStageTest, TheStageStreamRoundTripsAndItsEveryFieldIsChecked) {
  ExecutableStage stage = SampleStage(100000, 120000);
  stage.imageBase = 0x10000000;
  stage.imageSize = 0x200000;
  const Bytes bytes = EncodeExecutableStage(stage);
  ExecutableStage decoded;
  ASSERT_TRUE(DecodeExecutableStage(bytes.data(), bytes.size(), 100000, 120000, &decoded));
  EXPECT_EQ(decoded.imageBase, 0x10000000u);
  EXPECT_EQ(decoded.imageSize, 0x200000u);
  EXPECT_EQ(decoded.oldCode.size(), 2u);
  EXPECT_EQ(decoded.oldCode[1].address, 0x90000u);
  ASSERT_EQ(decoded.map.size(), 3u);
  EXPECT_EQ(decoded.map[1].newAddress, 0x2100u);
  EXPECT_EQ(decoded.map[2].newAddress, 0x8000u);

  struct Case {
    const char* what;
    std::function<void(ExecutableStage&)> change;
    uint64_t oldSize;
  };
  const Case refused[] = {
      {"a range past the old file", [](ExecutableStage&) {}, 1000},
      {"overlapping ranges", [](ExecutableStage& s) { s.oldCode[1].offset = 0x500; }, 100000},
      {"an empty range", [](ExecutableStage& s) { s.newCode[0].size = 0; }, 100000},
      {"a range past 4 GiB of addresses", [](ExecutableStage& s) { s.oldCode[1].address = 0xFFFFFFF0; },
       100000},
      {"a map out of order", [](ExecutableStage& s) { s.map[0].oldAddress = 0x3000; }, 100000},
      {"an empty map entry", [](ExecutableStage& s) { s.map[2].length = 0; }, 100000},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    ExecutableStage changed = stage;
    c.change(changed);
    const Bytes changedBytes = EncodeExecutableStage(changed);
    EXPECT_FALSE(
        DecodeExecutableStage(changedBytes.data(), changedBytes.size(), c.oldSize, 120000, &decoded));
  }
  Bytes longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(DecodeExecutableStage(longer.data(), longer.size(), 100000, 120000, &decoded))
      << "a byte after it";
  EXPECT_FALSE(DecodeExecutableStage(bytes.data(), bytes.size() - 1, 100000, 120000, &decoded))
      << "cut short";
  Bytes mode = bytes;
  mode[0] = 3;
  EXPECT_FALSE(DecodeExecutableStage(mode.data(), mode.size(), 100000, 120000, &decoded))
      << "an unknown mode";
}

TEST(ExeStageTest, TheOldDataFieldsRoundTripAndAreCheckedAgainstTheFileAndTheCode) {
  ExecutableStage stage = SampleStage(100000, 120000);
  stage.oldFields.imageBase = 0x140000000;
  stage.oldFields.imageSize = 0x200000;
  stage.oldFields.runs = {{0x100, 3, AddressFieldKind::kAbsolute32},
                          {0x10000, 30, AddressFieldKind::kImage32},
                          {0x10000 + 120, 2, AddressFieldKind::kAbsolute64},
                          {0x10000 + 200, 7, AddressFieldKind::kValue32}};
  stage.oldFields.valueMap = {{0x10, 0x30, 1}, {0x5000, 0x4000, 8}, {0xFFFF0000, 0xFFFFFF00, 1}};
  const Bytes bytes = EncodeExecutableStage(stage);
  ExecutableStage decoded;
  ASSERT_TRUE(DecodeExecutableStage(bytes.data(), bytes.size(), 100000, 120000, &decoded));
  EXPECT_EQ(decoded.oldFields.imageBase, 0x140000000u);
  EXPECT_EQ(decoded.oldFields.imageSize, 0x200000u);
  ASSERT_EQ(decoded.oldFields.runs.size(), 4u);
  EXPECT_EQ(decoded.oldFields.runs[2].offset, 0x10000u + 120);
  EXPECT_EQ(decoded.oldFields.runs[2].count, 2u);
  EXPECT_EQ(decoded.oldFields.runs[2].kind, AddressFieldKind::kAbsolute64);
  EXPECT_EQ(decoded.oldFields.runs[3].kind, AddressFieldKind::kValue32);
  ASSERT_EQ(decoded.oldFields.valueMap.size(), 3u);
  EXPECT_EQ(decoded.oldFields.valueMap[1].newAddress, 0x4000u);
  EXPECT_EQ(decoded.oldFields.valueMap[2].oldAddress, 0xFFFF0000u);
  // A value field: through the value map, a value between entries as the entry before it.
  Bytes file(100000, 0);
  const uint32_t values[] = {0x8, 0x10, 0x20, 0x5004, 0x7000, 0xFFFF0001};
  const uint32_t expected[] = {0x8, 0x30, 0x40, 0x4004, 0x6000, 0xFFFFFF01};
  for (size_t i = 0; i < 6; ++i) EncodeFixed32(file.data() + 0x10000 + 200 + 4 * i, values[i]);
  RewriteOldExecutable(decoded, file.data(), file.size());
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(DecodeFixed32(file.data() + 0x10000 + 200 + 4 * i), expected[i]);

  struct Case {
    const char* what;
    std::function<void(ExecutableStage&)> change;
  };
  const Case refused[] = {
      {"a run in a code range", [](ExecutableStage& s) { s.oldFields.runs[0].offset = 0x1000; }},
      {"a run reaching into a code range",
       [](ExecutableStage& s) { s.oldFields.runs[0].offset = 0x400 - 8; }},
      {"a run past the old file", [](ExecutableStage& s) { s.oldFields.runs[2].count = 20000; }},
      {"overlapping runs", [](ExecutableStage& s) { s.oldFields.runs[2].offset -= 4; }},
      {"an unknown kind", [](ExecutableStage& s) { s.oldFields.runs[1].kind = AddressFieldKind{5}; }},
      {"a value map entry of no length", [](ExecutableStage& s) { s.oldFields.valueMap[1].length = 0; }},
      {"a value map entry past 4 GiB", [](ExecutableStage& s) { s.oldFields.valueMap[2].length = 0x10000; }},
      {"an empty run", [](ExecutableStage& s) { s.oldFields.runs[1].count = 0; }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    ExecutableStage changed = stage;
    c.change(changed);
    const Bytes changedBytes = EncodeExecutableStage(changed);
    EXPECT_FALSE(DecodeExecutableStage(changedBytes.data(), changedBytes.size(), 100000, 120000, &decoded));
  }
  EXPECT_FALSE(DecodeExecutableStage(bytes.data(), bytes.size() - 1, 100000, 120000, &decoded))
      << "cut short";
}

// The unwind table and the relocated fields of a hand-made PE, and what a flawed relocation
// table leaves: the unwind table only.
TEST(ExeStageTest, DataAddressFieldsAreFoundOnlyInWellFormedTables) {
  const std::vector<testing::SyntheticFunction> functions = testing::SyntheticFunctions(700, 4);
  struct Case {
    const char* what;
    testing::RelocationFlaw flaw;
    size_t relocated;
  };
  const Case cases[] = {
      {"well formed, the last field ends the section", testing::RelocationFlaw::kNone, 701},
      {"the last field crosses the section's end", testing::RelocationFlaw::kLastFieldPastTheSection, 0},
      {"the table cut in its last block", testing::RelocationFlaw::kTruncated, 0},
      {"a relocation of another kind", testing::RelocationFlaw::kUnknownKind, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes pe = testing::SyntheticPeWithTables(functions, c.flaw);
    ExecutableLayout layout;
    ASSERT_TRUE(ParseExecutableLayout(pe.data(), pe.size(), &layout));
    uint64_t imageBase = 0;
    uint32_t imageSize = 0;
    std::vector<AddressField> fields;
    ASSERT_TRUE(FindDataAddressFields(pe.data(), pe.size(), layout, &imageBase, &imageSize, &fields));
    EXPECT_EQ(imageBase, 0x140000000u);
    size_t unwind = 0, relocated = 0;
    for (const AddressField& field : fields) {
      ASSERT_LE(field.offset + AddressFieldWidth(field.kind), pe.size());
      if (field.kind == AddressFieldKind::kImage32) {
        ++unwind;
        EXPECT_LT(DecodeFixed32(pe.data() + field.offset), imageSize);
      } else {
        ASSERT_EQ(field.kind, AddressFieldKind::kAbsolute64);
        ++relocated;
        EXPECT_LT(DecodeFixed64(pe.data() + field.offset) - imageBase, imageSize);
      }
    }
    EXPECT_EQ(unwind, 3 * functions.size());
    EXPECT_EQ(relocated, c.relocated);
    if (c.relocated > 0) {
      EXPECT_EQ(fields.back().offset + 8, pe.size()) << "the section's last field";
    }
  }
  // An executable without the tables, and a 32-bit one: no unwind table to read.
  const Bytes plain = testing::SyntheticPe(functions, Bytes(4096, 1));
  ExecutableLayout layout;
  ASSERT_TRUE(ParseExecutableLayout(plain.data(), plain.size(), &layout));
  uint64_t imageBase = 0;
  uint32_t imageSize = 0;
  std::vector<AddressField> fields;
  EXPECT_FALSE(FindDataAddressFields(plain.data(), plain.size(), layout, &imageBase, &imageSize, &fields));
}

TEST(ExeStageTest, TheMapCarriesAddressesInsideAndShiftsThoseAfterAnEntry) {
  const std::vector<AddressMapEntry> map = {{0x1000, 0x1000, 500}, {0x2000, 0x2100, 4000}};
  EXPECT_EQ(MapOldAddress(map, 0x800), 0x800u) << "before every entry: unchanged";
  EXPECT_EQ(MapOldAddress(map, 0x2010), 0x2110u);
  EXPECT_EQ(MapOldAddress(map, 0x9000), 0x9100u) << "after the last: its shift";
}

// Executables to rewrite: a hand-made PE and a real ELF x86-64 build of this project.
struct Executable {
  const char* what;
  Bytes bytes;
};
std::vector<Executable> Executables() {
  std::vector<Executable> executables = {
      {"hand-made PE", testing::SyntheticPe(testing::SyntheticFunctions(3000, 2), DataSection())},
      {"hand-made PE with address tables",
       testing::SyntheticPeWithTables(testing::SyntheticFunctions(3000, 3))},
      {"the sample host (ELF)", testing::ReadBytes(QX_BIN_DIR "/sample-host-2.6.0")}};
  // A real x64 Windows library (Wine's build) with an unwind table and relocations, when installed.
  const char* library = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/wsdapi.dll";
  if (std::filesystem::exists(library))
    executables.push_back({"a real Windows library", testing::ReadBytes(library)});
  return executables;
}

// The new executable rewritten and then restored in pieces of any size is the same file.
TEST(ExeStageTest, RestoringTheRewrittenNewExecutableInAnyPiecesGivesItBack) {
  for (const Executable& executable : Executables()) {
    SCOPED_TRACE(executable.what);
    const Bytes& pe = executable.bytes;
    ExecutableLayout layout;
    ASSERT_TRUE(ParseExecutableLayout(pe.data(), pe.size(), &layout));
    ExecutableStage stage;
    stage.mode64 = true;
    stage.newCode = CodeRanges(layout);
    ASSERT_FALSE(stage.newCode.empty());
    // Code ranges that end inside an instruction and one right at the file's end.
    stage.newCode.push_back({pe.size() - 1003, 1003, 0x70000});
    stage.newCode[0].size -= 3;
    Bytes rewritten = pe;
    ASSERT_TRUE(RewriteNewExecutable(stage, rewritten.data(), rewritten.size()));
    ASSERT_NE(rewritten, pe);
    for (const size_t piece : {size_t{1}, size_t{17}, size_t{4096}, size_t{1} << 20}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      NewRestorer restorer(&stage);
      Bytes out, pending;
      size_t given = 0;
      while (given < rewritten.size() || !pending.empty()) {
        const size_t n = std::min(piece, rewritten.size() - given);
        pending.insert(pending.end(), rewritten.begin() + given, rewritten.begin() + given + n);
        given += n;
        const bool last = given == rewritten.size();
        const size_t final = restorer.Restore(out.size(), pending.data(), pending.size(), last);
        ASSERT_LE(pending.size() - final, 16u);
        out.insert(out.end(), pending.begin(), pending.begin() + final);
        pending.erase(pending.begin(), pending.begin() + final);
        if (last) {
          ASSERT_TRUE(pending.empty());
        }
      }
      EXPECT_EQ(out, pe);
    }
  }
}

// Any window of the old executable, rewritten from its checkpoint, equals the whole file
// rewritten at once.
// A stage whose new file would not turn back (an undecodable byte near a range's end, decided
// by looking at a later instruction's field that applying sees rewritten) is refused by the
// rewrite, which leaves the file as it was, instead of making a delta that never applies.
TEST(ExeStageTest, ARewriteThatWouldNotTurnBackIsRefused) {
  const Bytes stream = {0x02, 0x00, 0x00, 0x01, 0x0c, 0x20, 0x80, 0x80, 0x20, 0x01, 0x10, 0xa0,
                        0x1f, 0x80, 0x20, 0x02, 0x64, 0x80, 0x00, 0x68, 0x20, 0x14, 0x32};
  const uint64_t fileSize = 4096;
  ExecutableStage stage;
  ASSERT_TRUE(DecodeExecutableStage(stream.data(), stream.size(), fileSize, fileSize, &stage));
  Bytes file(fileSize);
  for (size_t i = 0; i < file.size(); ++i) file[i] = stream[i % stream.size()] ^ static_cast<uint8_t>(i * 13);
  Bytes rewritten = file;
  EXPECT_FALSE(RewriteNewExecutable(stage, rewritten.data(), rewritten.size()));
  EXPECT_EQ(rewritten, file);
}

TEST(ExeStageTest, OldWindowsRewriteAsTheWholeFileDoes) {
  for (const Executable& executable : Executables()) {
    SCOPED_TRACE(executable.what);
    const Bytes& pe = executable.bytes;
    ExecutableLayout layout;
    ASSERT_TRUE(ParseExecutableLayout(pe.data(), pe.size(), &layout));
    for (const bool mode64 : {true, false}) {
      SCOPED_TRACE(mode64 ? "as 64-bit code" : "as 32-bit code, with absolute addresses");
      ExecutableStage stage = SampleStage(pe.size(), pe.size());
      stage.oldCode = CodeRanges(layout);
      stage.mode64 = mode64;
      stage.imageBase = mode64 ? 0 : 0x1000;
      stage.imageSize = mode64 ? 0 : 0x100000;
      std::vector<AddressField> fields;
      FindDataAddressFields(pe.data(), pe.size(), layout, &stage.oldFields.imageBase,
                            &stage.oldFields.imageSize, &fields);
      // And value fields over the second half of the file, where they are not code.
      for (uint64_t at = pe.size() / 2 & ~uint64_t{3}; at + 4 <= pe.size(); at += 4)
        fields.push_back({at, AddressFieldKind::kValue32});
      stage.oldFields.valueMap = {{0, 7, 1}, {0x1000, 0xF00, 1}, {0x80000000, 0x80000010, 1}};
      stage.oldFields.runs = AddressFieldRuns(fields, stage.oldCode);
      Bytes whole = pe;
      RewriteOldExecutable(stage, whole.data(), whole.size());
      OldRewriter rewriter;
      ASSERT_TRUE(rewriter.Build(stage, [&](uint64_t offset, uint8_t* out, size_t count) {
        if (offset + count > pe.size()) return false;
        std::memcpy(out, pe.data() + offset, count);
        return true;
      }));
      std::mt19937 rng(5);
      for (int i = 0; i < 300; ++i) {
        const uint64_t offset = rng() % pe.size();
        const uint64_t start = rewriter.WindowStart(offset);
        ASSERT_LE(start, offset);
        ASSERT_LE(offset - start, 256u + kLongestX86Instruction) << "a checkpoint per 256 bytes of code";
        const size_t size = std::min<size_t>(1 + rng() % 70000, pe.size() - start);
        const size_t end = std::min<size_t>(start + size + 16, pe.size());
        Bytes window(pe.begin() + start, pe.begin() + end);
        // In two steps, as the patcher asks for more of a window.
        const uint64_t middle = rewriter.Rewrite(start, window.data(), start, start + size / 3, end);
        ASSERT_GE(middle, start + size / 3);
        ASSERT_GE(rewriter.Rewrite(start, window.data(), middle, start + size, end), start + size);
        ASSERT_TRUE(std::equal(window.begin(), window.begin() + size, whole.begin() + start))
            << "window at " << start;
      }
    }
  }
}

}  // namespace
}  // namespace qx
