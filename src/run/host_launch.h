// Starting the host application at the end of the run.
#pragma once

#include "platform/env.h"

namespace qx {

constexpr const char* kHostExecutable = "Quarrytone.exe";

// Starts Quarrytone.exe from the working directory with `affinity` (empty: this process's own),
// pauses 200 ms, and waits until it has exited. A host that cannot be started is not reported.
void LaunchHostApplication(platform::Env& env, const platform::CpuSet& affinity);

}  // namespace qx
