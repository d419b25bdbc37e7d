// Fills the machine profile from this machine: processors, clock, memory and operating-system
// version, read through the platform services. The record itself is profile_record.h.
#pragma once

#include "link/profile_fields.h"
#include "link/profile_record.h"
#include "platform/env.h"
#include "platform/process.h"

namespace qx {

// The ids that CPUID reports on the processor the thread is on now.
ProcessorIds ReadProcessorIds();

// Fills `profile` (cleared first) with its processor, memory and operating-system fields and
// returns the processor affinity the calling thread had, which it restores after moving from
// processor to processor for the topology pass; call it before any other thread is started. The
// host application later runs with the affinity returned. The processor clock is timed on
// `env`'s clock.
platform::CpuSet CollectMachineProfile(platform::Env& env, MachineProfile* profile);

}  // namespace qx
