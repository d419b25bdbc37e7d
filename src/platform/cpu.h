// Processor service: the CPUID and time-stamp counter instructions, the processors the process
// may run on, the machine's memory, scheduling priority for short timing loops, and the
// operating system's version.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/process.h"

namespace qx::platform {

struct CpuidRegisters {
  uint32_t eax = 0;
  uint32_t ebx = 0;
  uint32_t ecx = 0;
  uint32_t edx = 0;
};

// Runs CPUID for `leaf` (sub-leaf 0) on the processor the thread is on. All zero where the
// processor has no CPUID instruction.
CpuidRegisters Cpuid(uint32_t leaf);

// The processor's time-stamp counter; on processors without one, a nanosecond count.
uint64_t ReadTimeStampCounter();

// Number of logical processors the system reports.
int LogicalProcessorCount();

// The processors the calling thread may run on now (threads started later inherit it).
CpuSet CurrentAffinity();

// Restricts the calling thread (and what it starts later) to `cpus`; false when refused.
bool SetAffinity(const CpuSet& cpus);

// Holds the calling thread alone on processor `cpu`; the process and its other threads keep
// theirs, and the hold ends with the thread. False when refused.
bool HoldThreadOnProcessor(int cpu);

// Total physical memory in bytes; nothing when the system does not say.
std::optional<uint64_t> TotalPhysicalMemory();

// Raises the calling thread (and its process where that is a separate setting) to the highest
// priority the system grants, for a short busy-waiting measurement; a refused raise is
// ignored. The returned value puts the priorities back.
class TimingPriority {
 public:
  TimingPriority();
  ~TimingPriority();
  TimingPriority(const TimingPriority&) = delete;
  TimingPriority& operator=(const TimingPriority&) = delete;

 private:
  int saved_process_priority_ = 0;
  int saved_thread_policy_ = 0;
  int saved_thread_priority_ = 0;
  bool process_changed_ = false;
  bool thread_changed_ = false;
};

struct OsVersion {
  int32_t major = 0;
  int32_t minor = 0;
};

// Major and minor version of the operating system (on Linux: of the kernel).
OsVersion OperatingSystemVersion();

}  // namespace qx::platform
