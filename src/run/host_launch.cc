#include "run/host_launch.h"

namespace qx {

// The updater pauses after starting the host whether the start succeeded or not: a host that
// cannot start (a missing executable) still ends the run this long after the attempt, exit code
// 0, as installations have always seen it.
constexpr uint32_t kPauseAfterHostStartMillis = 200;

void LaunchHostApplication(platform::Env& env, const platform::CpuSet& affinity) {
  LaunchWatchedHost(env, affinity);
}

HostRun LaunchWatchedHost(platform::Env& env, const platform::CpuSet& affinity) {
  HostRun run;
  const int64_t start = env.NowMillis();
  std::unique_ptr<platform::ChildProcess> host = env.StartProgram(kHostExecutable, affinity);
  env.SleepMillis(kPauseAfterHostStartMillis);
  if (!host) return run;
  run.started = true;
  run.end = host->WaitForEnd();
  run.ranMillis = env.NowMillis() - start;
  return run;
}

}  // namespace qx
