#include "link/machine_profile.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/cpu.h"

namespace qx {
namespace {

TEST(CollectMachineProfile, FillsTheMachineFieldsAndRestoresTheAffinity) {
  const platform::CpuSet before = platform::CurrentAffinity();
  MachineProfile p;
  p.languageId = 1234;
  const platform::CpuSet at_start = CollectMachineProfile(&p);

  EXPECT_EQ(platform::CurrentAffinity(), before);
  EXPECT_EQ(at_start, before);

  EXPECT_EQ(p.processorCount, static_cast<uint32_t>(platform::LogicalProcessorCount()));
  EXPECT_GE(p.procIdCount, 1u);
  EXPECT_LE(p.procIdCount, p.processorCount);
  EXPECT_EQ(p.physicalMemoryMB, static_cast<uint32_t>(*platform::TotalPhysicalMemory() >> 20));
  EXPECT_EQ(p.reserved, 0u);
  EXPECT_EQ(p.fixedByte, 2);
  EXPECT_EQ(p.languageId, 0) << "the record starts from zero";
  EXPECT_EQ(p.publicAddress[0], 0);
  EXPECT_EQ(p.tag[0], 0);
  platform::OsVersion os = platform::OperatingSystemVersion();
  OsVersionBytes expected = OsVersionFields(os.major, os.minor);
  EXPECT_EQ(p.osMajor, expected.major);
  EXPECT_EQ(p.osMinor, expected.minor);
#if defined(__x86_64__) || defined(__i386__)
  // A time-stamp counter runs at hundreds of MHz at least on any machine that runs this.
  EXPECT_GT(p.cpuClockMHz, 100u);
#endif

  SetProfileLanguage(&p, 0x12340804);
  EXPECT_EQ(EncodeMachineProfile(p)[106], 0x04);
  EXPECT_EQ(EncodeMachineProfile(p)[107], 0x08);
}

}  // namespace
}  // namespace qx
