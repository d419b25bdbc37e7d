// Update.exe: checks for a new host version, installs it, and starts the host application.
// update.ini in the working directory configures it. Its one command-line argument,
// "--self-check", checks a new updater before it replaces this one; any other is ignored.
#include <cstring>

#include "package/updater_update.h"
#include "platform/env.h"
#include "run/run.h"
#include "run/run_sequence.h"
#include "run/self_check.h"
#include "run/updater_steps.h"
#include "settings/deployment_settings.h"

int main(int argc, char** argv) {
  qx::platform::Env& env = qx::platform::DefaultEnv();
  if (argc == 2 && std::strcmp(argv[1], qx::kSelfCheckArgument) == 0) {
    env.ExitProcess(qx::RunSelfCheckMode(env));
  }
  // The run lives as long as the process: its threads share it until the process ends.
  qx::Run run;
  qx::RealUpdaterSteps steps(env, qx::LoadDeploymentSettings(env.Files()), run);
  const int code = qx::RunUpdater(env, steps, run.state, steps.Timings());
  // The session's threads may still be sending heartbeats: end the process with them, without
  // running static destructors under their feet.
  env.ExitProcess(code);
  return code;
}
