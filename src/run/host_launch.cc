#include "run/host_launch.h"

#include "platform/clock.h"

namespace qx {

void LaunchHostApplication(const platform::CpuSet& affinity) {
  std::unique_ptr<platform::ChildProcess> host = platform::StartProgram(kHostExecutable, affinity);
  platform::SleepMillis(200);
  if (host) host->Wait();
}

}  // namespace qx
