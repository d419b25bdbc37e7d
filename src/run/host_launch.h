// Starting the host application at the end of the run.
#pragma once

#include <cstdint>

#include "platform/env.h"

namespace qx {

constexpr const char* kHostExecutable = "Quarrytone.exe";

// Starts Quarrytone.exe from the working directory with `affinity` (empty: this process's own),
// pauses 200 ms, and waits until it has exited. A host that cannot be started is not reported.
void LaunchHostApplication(platform::Env& env, const platform::CpuSet& affinity);

// One start of the host, as the probation of a new version sees it.
struct HostRun {
  bool started = false;
  platform::ProgramEnd end;
  // From the start to the end of the wait, on `env`'s clock.
  int64_t ranMillis = 0;
};

// LaunchHostApplication, saying how the host ended and how long it ran.
HostRun LaunchWatchedHost(platform::Env& env, const platform::CpuSet& affinity);

}  // namespace qx
