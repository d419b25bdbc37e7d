#include "run/host_launch.h"

namespace qx {

void LaunchHostApplication(platform::Env& env, const platform::CpuSet& affinity) {
  std::unique_ptr<platform::ChildProcess> host = env.StartProgram(kHostExecutable, affinity);
  env.SleepMillis(200);
  if (host) host->Wait();
}

}  // namespace qx
