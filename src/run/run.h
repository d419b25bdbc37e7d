// Everything one run of the updater shares between its threads. main() builds one and hands each
// subsystem the part it needs; nothing of it is process-wide.
#pragma once

#include "link/machine_profile.h"
#include "platform/cpu.h"
#include "settings/settings_record.h"
#include "state/run_state.h"
#include "ui/progress_model.h"

namespace qx {

struct Run {
  RunState state;
  SettingsRecord settings;
  MachineProfile profile;
  ProgressModel model;
  // The processor affinity the updater started with; the host application runs with it.
  platform::CpuSet affinityAtStart;
};

}  // namespace qx
