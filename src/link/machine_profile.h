// Fills the machine profile from this machine: processors, clock, memory and operating-system
// version, read through the platform services. The record itself is profile_record.h.
#pragma once

#include <condition_variable>
#include <mutex>

#include "link/profile_fields.h"
#include "link/profile_record.h"
#include "platform/env.h"
#include "platform/process.h"

namespace qx {

// The ids that CPUID reports on the processor the thread is on now.
ProcessorIds ReadProcessorIds();

// Fills `profile` (cleared first) with its processor, memory and operating-system fields, all
// but the processor clock, and returns the processor affinity the calling thread had, which it
// restores after moving from processor to processor for the topology pass; call it before any
// other thread is started. The host application later runs with the affinity returned.
platform::CpuSet CollectMachineProfileFields(MachineProfile* profile);

// CollectMachineProfileFields and the processor clock, timed on `env`'s clock before it returns.
platform::CpuSet CollectMachineProfile(platform::Env& env, MachineProfile* profile);

// The processor the clock is timed on: the last one the updater may run on.
int ClockProcessor(const platform::CpuSet& affinity);

// The processor clock of the profile (1/16 s of busy waiting at the highest priority), timed on a
// thread of its own held on one processor, so that the time-stamp counter read at both ends is
// one processor's, while the window opens and the session looks for its server; only the Hello
// waits for it. The process and its other threads keep their affinity.
class ProcessorClockTiming {
 public:
  ProcessorClockTiming() = default;
  // Waits for a timing under way (it ends by itself within about 1/16 s).
  ~ProcessorClockTiming();
  ProcessorClockTiming(const ProcessorClockTiming&) = delete;
  ProcessorClockTiming& operator=(const ProcessorClockTiming&) = delete;

  // Starts timing on `env`'s clock (which must outlive the timing) on processor `cpu`; only the
  // first call starts anything. Safe from any thread.
  void Start(platform::Env& env, int cpu);

  // The clock in MHz: the timing Start began, waited for; without Start, timed now.
  uint32_t Wait(platform::Env& env);

 private:
  std::mutex lock_;
  std::condition_variable done_;
  bool started_ = false;
  bool finished_ = false;
  uint32_t mhz_ = 0;
};

}  // namespace qx
