// The updater's start-up and shutdown order and its worker thread. The steps of the other
// subsystems are reached through UpdaterSteps, so tests can run the sequence with stand-ins.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/instance_lock.h"
#include "settings/settings_store.h"

namespace qx {

class UpdaterSteps {
 public:
  virtual ~UpdaterSteps() = default;

  // Main thread, in this order.
  virtual std::unique_ptr<platform::InstanceLock> LockInstallation() = 0;
  virtual void CollectMachineProfile() = 0;
  virtual LoadOutcome LoadSettings() = 0;
  virtual void SetProfileLanguage(int32_t language) = 0;
  virtual void OpenProgressWindow(int32_t language) = 0;
  virtual void RunProgressLoop() = 0;
  virtual void HideProgressWindow() = 0;
  virtual void LaunchHostApplication() = 0;

  // Worker thread, in this order.
  virtual bool InitializeStorageClient() = 0;
  virtual void StartSession() = 0;
  virtual void DownloadAndInstallPackage() = 0;
  virtual void TeardownStorageClient() = 0;
  virtual void SaveSettings() = 0;
  // Ends the whole process with `code` (the worker's way out when storage cannot start).
  virtual void ExitProcess(int code) = 0;
  virtual void Sleep(uint32_t milliseconds) = 0;
};

struct RunTimings {
  uint32_t verdictPollMillis = 20;
  uint32_t finalPauseMillis = 500;
};

// Runs the whole sequence on the calling (main) thread and returns the exit code.
int RunUpdater(UpdaterSteps& steps, const RunTimings& timings = {});

}  // namespace qx
