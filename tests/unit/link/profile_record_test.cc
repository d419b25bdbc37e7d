#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "link/machine_profile.h"

namespace qx {
namespace {

uint32_t U32At(const EncodedProfile& bytes, size_t offset) {
  return uint32_t{bytes[offset]} | uint32_t{bytes[offset + 1]} << 8 | uint32_t{bytes[offset + 2]} << 16 |
         uint32_t{bytes[offset + 3]} << 24;
}

MachineProfile SampleProfile() {
  MachineProfile p;
  p.procIdCount = 2;
  p.processorCount = 4;
  p.cpuClockMHz = 2995;
  p.physicalMemoryMB = 16384;
  SetProfileText(p.publicAddress, kPublicAddressSize, kNoPublicAddress);
  p.fixedByte = 2;
  p.osMajor = 10;
  p.osMinor = 0;
  p.languageId = 2052;
  SetProfileText(p.tag, kProfileTagSize, kProfileTag);
  return p;
}

TEST(ProfileRecord, FieldsSitAtTheirOffsetsLittleEndian) {
  EncodedProfile bytes = EncodeMachineProfile(SampleProfile());
  EXPECT_EQ(U32At(bytes, 0), 2u);
  EXPECT_EQ(U32At(bytes, 4), 4u);
  EXPECT_EQ(U32At(bytes, 8), 2995u);
  EXPECT_EQ(bytes[8], 0xB3);
  EXPECT_EQ(bytes[9], 0x0B);
  EXPECT_EQ(U32At(bytes, 12), 16384u);
  EXPECT_EQ(U32At(bytes, 16), 0u);
  EXPECT_EQ(std::memcmp(&bytes[20], "0.0.0.0", 8), 0);
  for (size_t i = 28; i < 100; ++i) EXPECT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(bytes[100], 2);
  EXPECT_EQ(bytes[101], 0);
  EXPECT_EQ(bytes[102], 0);
  EXPECT_EQ(bytes[103], 0);
  EXPECT_EQ(bytes[104], 10);
  EXPECT_EQ(bytes[105], 0);
  EXPECT_EQ(bytes[106], 0x04);
  EXPECT_EQ(bytes[107], 0x08);
  EXPECT_EQ(std::memcmp(&bytes[108], "update", 7), 0);
  for (size_t i = 115; i < 164; ++i) EXPECT_EQ(bytes[i], 0) << i;
}

TEST(ProfileRecord, DecodeGivesBackWhatWasEncodedAndAlwaysEndsTexts) {
  MachineProfile p = SampleProfile();
  EncodedProfile bytes = EncodeMachineProfile(p);
  MachineProfile back = DecodeMachineProfile(bytes.data());
  EXPECT_EQ(EncodeMachineProfile(back), bytes);

  EncodedProfile garbage;
  garbage.fill(0x41);
  MachineProfile odd = DecodeMachineProfile(garbage.data());
  EXPECT_EQ(std::strlen(odd.publicAddress), kPublicAddressSize - 1);
  EXPECT_EQ(std::strlen(odd.tag), kProfileTagSize - 1);
}

TEST(ProfileRecord, TextThatDoesNotFitLeavesTheFieldAlone) {
  MachineProfile p;
  SetProfileText(p.publicAddress, kPublicAddressSize, "198.51.100.7");
  EXPECT_FALSE(SetProfileText(p.publicAddress, kPublicAddressSize, std::string(80, 'x')));
  EXPECT_STREQ(p.publicAddress, "198.51.100.7");
  EXPECT_TRUE(SetProfileText(p.publicAddress, kPublicAddressSize, std::string(79, 'y')));
  EXPECT_EQ(std::strlen(p.publicAddress), 79u);
  EXPECT_TRUE(SetProfileText(p.publicAddress, kPublicAddressSize, "1.2.3.4"));
  for (size_t i = 8; i < kPublicAddressSize; ++i) EXPECT_EQ(p.publicAddress[i], 0) << i;
}

TEST(Topology, MaskAndShiftPerCoreIdSize) {
  struct Case {
    uint8_t size;
    uint32_t mask, shift;
  } cases[] = {{0, 1, 1}, {1, 1, 1}, {2, 3, 2}, {3, 7, 3}, {4, 15, 4}, {15, 32767, 15}};
  for (const Case& c : cases) {
    ProcIdSplit split = SplitForCoreIdSize(c.size);
    EXPECT_EQ(split.mask, c.mask) << int{c.size};
    EXPECT_EQ(split.shift, c.shift) << int{c.size};
  }
}

std::vector<ProcessorIds> Processors(std::vector<uint8_t> apic_ids, uint8_t core_id_size) {
  std::vector<ProcessorIds> out;
  for (uint8_t id : apic_ids) out.push_back({id, core_id_size});
  return out;
}

TEST(Topology, ProcIdCountOverTheTables) {
  struct Case {
    const char* name;
    std::vector<ProcessorIds> processors;
    std::vector<uint32_t> procIds;
    uint32_t procIdCount;
  } cases[] = {
      {"one processor", Processors({0}, 0), {0}, 1},
      {"four, size 0", Processors({0, 1, 2, 3}, 0), {0, 0, 1, 1}, 2},
      {"four, size 1 like 0", Processors({0, 1, 2, 3}, 1), {0, 0, 1, 1}, 2},
      {"eight, size 3", Processors({0, 1, 2, 3, 4, 5, 6, 7}, 3), {0, 0, 0, 0, 0, 0, 0, 0}, 1},
      {"two packages of four", Processors({0, 1, 2, 3, 4, 5, 6, 7}, 2), {0, 0, 0, 0, 1, 1, 1, 1}, 2},
      {"ids past 23 count once each", Processors({0, 48, 50, 200, 201}, 1), {0, 24, 25, 100, 100}, 4},
      {"virtual machine ids", Processors({61, 213}, 0), {30, 106}, 2},
      {"no processors", {}, {}, 0},
  };
  for (const Case& c : cases) {
    TopologySummary summary = SummarizeTopology(c.processors);
    EXPECT_EQ(summary.nProcId, c.procIds) << c.name;
    EXPECT_EQ(summary.procIdCount, c.procIdCount) << c.name;
  }
  TopologySummary four = SummarizeTopology(Processors({0, 1, 2, 3}, 0));
  EXPECT_EQ(four.counters[0], 2u);
  EXPECT_EQ(four.counters[1], 2u);
}

TEST(OsVersion, TimesTenRule) {
  struct Case {
    int32_t major, minor;
    uint8_t byteMajor, byteMinor;
  } cases[] = {{6, 1, 6, 1}, {10, 0, 10, 0}, {6, 3, 6, 3}, {5, 15, 6, 5}, {6, 12, 7, 2}, {4, 19, 5, 9}, {0, 0, 0, 0}};
  for (const Case& c : cases) {
    OsVersionBytes bytes = OsVersionFields(c.major, c.minor);
    EXPECT_EQ(bytes.major, c.byteMajor) << c.major << "." << c.minor;
    EXPECT_EQ(bytes.minor, c.byteMinor) << c.major << "." << c.minor;
  }
}

TEST(Clock, CyclesPerSixteenthOfASecondGiveMHz) {
  EXPECT_EQ(ClockMHzFromCycles(187500000), 3000u);  // 3.0 GHz over 1/16 s
  EXPECT_EQ(ClockMHzFromCycles(62499), 0u);
  EXPECT_EQ(ClockMHzFromCycles(0), 0u);
}

}  // namespace
}  // namespace qx
