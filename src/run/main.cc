// Update.exe: checks for a new host version, installs it, and starts the host application.
// It takes no command-line arguments; update.ini in the working directory configures it.
#include "platform/fs.h"
#include "run/run_sequence.h"
#include "run/updater_steps.h"
#include "settings/deployment_settings.h"

int main() {
  qx::RealUpdaterSteps steps(qx::LoadDeploymentSettings(*qx::platform::DefaultFileSystem()));
  return qx::RunUpdater(steps);
}
