#include "link/machine_profile.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/cpu.h"

namespace qx {
namespace {

// Runs CPUID on each processor in turn; a processor the thread cannot be moved to is read on
// whatever processor the thread is on.
std::vector<ProcessorIds> ReadAllProcessorIds(int processor_count) {
  std::vector<ProcessorIds> ids;
  size_t count = std::min<size_t>(static_cast<size_t>(processor_count), kTopologyTableSize);
  for (size_t i = 0; i < count; ++i) {
    platform::SetAffinity({static_cast<int>(i)});
    ids.push_back(ReadProcessorIds());
  }
  return ids;
}

// Reads of a clock that has not moved after which the timing gives up: the system's clock
// moves within a few reads, so only a stopped clock (a test's) ends the wait this way.
constexpr int kStillClockReads = 1 << 20;

// Counts time-stamp cycles over 1/16 s of `env`'s clock.
uint32_t MeasureClockMHz(platform::Env& env) {
  constexpr int64_t kNanosPerSecond = 1000000000;
  platform::TimingPriority raised;
  int64_t now = env.NowNanos();
  const int64_t target = now + kNanosPerSecond / 16;
  const uint64_t t0 = platform::ReadTimeStampCounter();
  int stillReads = 0;
  while (now < target && stillReads < kStillClockReads) {
    const int64_t previous = now;
    now = env.NowNanos();
    stillReads = now == previous ? stillReads + 1 : 0;
  }
  const uint64_t t1 = platform::ReadTimeStampCounter();
  return ClockMHzFromCycles(static_cast<int64_t>(t1 - t0));
}

}  // namespace

ProcessorIds ReadProcessorIds() {
  ProcessorIds ids;
  if (platform::Cpuid(0).eax >= 1) ids.apicId = static_cast<uint8_t>(platform::Cpuid(1).ebx >> 24);
  if (platform::Cpuid(0x80000000u).eax >= 0x80000008u) {
    ids.nApicIdCoreIdSize = static_cast<uint8_t>((platform::Cpuid(0x80000008u).ecx >> 12) & 0xF);
  }
  return ids;
}

platform::CpuSet CollectMachineProfileFields(MachineProfile* out) {
  MachineProfile& profile = *out;
  profile = MachineProfile{};

  const platform::CpuSet start_affinity = platform::CurrentAffinity();
  const int processors = platform::LogicalProcessorCount();
  profile.processorCount = static_cast<uint32_t>(processors);
  TopologySummary topology = SummarizeTopology(ReadAllProcessorIds(processors));
  profile.procIdCount = topology.procIdCount;
  // The one-processor affinity of the pass ends with it: later threads and the host
  // application run where the updater was allowed to run.
  if (!start_affinity.empty()) platform::SetAffinity(start_affinity);

  const uint64_t memory_mb = platform::TotalPhysicalMemory().value_or(0) >> 20;
  profile.physicalMemoryMB = static_cast<uint32_t>(memory_mb);
  profile.reserved = 0;
  profile.fixedByte = kProfileFixedByte;

  platform::OsVersion os = platform::OperatingSystemVersion();
  OsVersionBytes version = OsVersionFields(os.major, os.minor);
  profile.osMajor = version.major;
  profile.osMinor = version.minor;
  return start_affinity;
}

platform::CpuSet CollectMachineProfile(platform::Env& env, MachineProfile* out) {
  const platform::CpuSet start_affinity = CollectMachineProfileFields(out);
  ProcessorClockTiming timing;
  timing.Start(env, ClockProcessor(start_affinity));
  out->cpuClockMHz = timing.Wait(env);
  return start_affinity;
}

int ClockProcessor(const platform::CpuSet& affinity) { return affinity.empty() ? 0 : affinity.back(); }

ProcessorClockTiming::~ProcessorClockTiming() {
  std::unique_lock<std::mutex> hold(lock_);
  done_.wait(hold, [this] { return !started_ || finished_; });
}

void ProcessorClockTiming::Start(platform::Env& env, int cpu) {
  std::lock_guard<std::mutex> hold(lock_);
  if (started_) return;
  started_ = true;
  // Detached: the run may end without ever asking for the figure (no Hello sent), and a joinable
  // thread nobody joins is a leak at exit. The destructor waits for the timing instead.
  std::thread([this, &env, cpu] {
    // The counter read at both ends must be one processor's: the thread stays on one.
    platform::HoldThreadOnProcessor(cpu);
    const uint32_t mhz = MeasureClockMHz(env);
    std::lock_guard<std::mutex> done(lock_);
    mhz_ = mhz;
    finished_ = true;
    done_.notify_all();
  }).detach();
}

uint32_t ProcessorClockTiming::Wait(platform::Env& env) {
  {
    std::unique_lock<std::mutex> hold(lock_);
    if (started_) {
      done_.wait(hold, [this] { return finished_; });
      return mhz_;
    }
  }
  Start(env, ClockProcessor(platform::CurrentAffinity()));
  return Wait(env);
}

}  // namespace qx
