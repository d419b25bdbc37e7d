#include "link/profile_fields.h"

#include <gtest/gtest.h>

#include <vector>

namespace qx {
namespace {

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
  } cases[] = {{6, 1, 6, 1},  {10, 0, 10, 0}, {6, 3, 6, 3}, {5, 15, 6, 5},
               {6, 12, 7, 2}, {4, 19, 5, 9},  {0, 0, 0, 0}};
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
