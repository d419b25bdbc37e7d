// Update.exe: checks for a new host version, installs it, and starts the host application.
// It takes no command-line arguments; update.ini in the working directory configures it.
#include "platform/env.h"
#include "run/run.h"
#include "run/run_sequence.h"
#include "run/updater_steps.h"
#include "settings/deployment_settings.h"

int main() {
  qx::platform::Env& env = qx::platform::DefaultEnv();
  // The run lives as long as the process: its threads share it until the process ends.
  qx::Run run;
  qx::RealUpdaterSteps steps(env, qx::LoadDeploymentSettings(env.Files()), run);
  const int code = qx::RunUpdater(env, steps, run.state, steps.Timings());
  // The session's threads may still be sending heartbeats: end the process with them, without
  // running static destructors under their feet.
  env.ExitProcess(code);
  return code;
}
