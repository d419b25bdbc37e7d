#include "link/machine_profile.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/cpu.h"
#include "platform/env.h"
#include "support/fake_env.h"

namespace qx {
namespace {

TEST(CollectMachineProfile, FillsTheMachineFieldsAndRestoresTheAffinity) {
  const platform::CpuSet before = platform::CurrentAffinity();
  MachineProfile p;
  p.languageId = 1234;
  const platform::CpuSet at_start = CollectMachineProfile(platform::DefaultEnv(), &p);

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

// The processor clock is timed on the run's clock; one that never moves ends the timing instead
// of holding the run, and the rest of the profile is filled as on the real clock.
TEST(CollectMachineProfile, AClockThatNeverMovesDoesNotHoldIt) {
  testing::FakeEnv env(testing::FakeClock::Mode::kTestAdvances);
  const int64_t startedAt = env.clock.NowNanos();
  const platform::CpuSet before = platform::CurrentAffinity();
  MachineProfile p;
  EXPECT_EQ(CollectMachineProfile(env, &p), before);
  EXPECT_EQ(platform::CurrentAffinity(), before);
  EXPECT_EQ(env.clock.NowNanos(), startedAt);
  EXPECT_EQ(p.processorCount, static_cast<uint32_t>(platform::LogicalProcessorCount()));
  EXPECT_EQ(p.fixedByte, 2);
}

// The run collects the fields before the window opens and times the clock on a thread of its
// own afterwards: the fields alone take no clock time, the timing leaves every other thread's
// affinity alone, and the Hello's wait gets the one timing however often it is asked.
TEST(ProcessorClockTiming, TimesTheClockOnItsOwnThreadAndLeavesTheAffinityAlone) {
  testing::FakeEnv still(testing::FakeClock::Mode::kTestAdvances);
  const platform::CpuSet before = platform::CurrentAffinity();
  MachineProfile p;
  EXPECT_EQ(CollectMachineProfileFields(&p), before);
  EXPECT_EQ(p.cpuClockMHz, 0u);
  EXPECT_EQ(p.processorCount, static_cast<uint32_t>(platform::LogicalProcessorCount()));

  ProcessorClockTiming timing;
  timing.Start(platform::DefaultEnv(), ClockProcessor(before));
  timing.Start(still, 0);  // only the first start counts
  EXPECT_EQ(platform::CurrentAffinity(), before);
  const uint32_t mhz = timing.Wait(platform::DefaultEnv());
  EXPECT_EQ(timing.Wait(platform::DefaultEnv()), mhz);
  EXPECT_EQ(platform::CurrentAffinity(), before);
#if defined(__x86_64__) || defined(__i386__)
  EXPECT_GT(mhz, 100u);
#endif
}

}  // namespace
}  // namespace qx
