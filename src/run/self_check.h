// The updater's self-check mode: a new updater, staged beside the running one, is started with
// kSelfCheckArgument before it may replace it. It reads update.ini and config.cfg without
// writing anything (no log, no settings, no lock: the running updater holds the installation's
// lock and keeps it), checks the platform services a run needs, and exits 0 when all is well.
#pragma once

#include "platform/env.h"

namespace qx {

// Exit codes of the self-check; any other code (a crash) fails it just as well.
constexpr int kSelfCheckPassed = 0;
constexpr int kSelfCheckDeploymentUnusable = 2;
constexpr int kSelfCheckSettingsUnreadable = 3;
constexpr int kSelfCheckServicesFailed = 4;

// Runs the checks in `env`'s working directory and gives the exit code.
int RunSelfCheckMode(platform::Env& env);

}  // namespace qx
