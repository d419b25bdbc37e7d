// The updater's start-up and shutdown order and its worker thread. The steps of the other
// subsystems are reached through UpdaterSteps and the clock through the Env, so tests can run
// the sequence with stand-ins and a clock of their own.
//
// The run never stands between the user and the application: the verdict has a deadline, an
// update a foreground budget, and closing the window starts the host at once. A download that
// does not finish in time goes on in the background while the host runs; only an installation's
// swap, once under way, is waited for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "log/update_log.h"
#include "platform/cancel.h"
#include "platform/env.h"
#include "platform/instance_lock.h"
#include "platform/status.h"
#include "settings/settings_store.h"
#include "state/run_state.h"

namespace qx {

class UpdaterSteps {
 public:
  virtual ~UpdaterSteps() = default;

  // Main thread, in this order.
  virtual std::unique_ptr<platform::InstanceLock> LockInstallation() = 0;
  // After a lock that could not be taken: true when the installation folder cannot even be
  // listed (so no other updater is running in it, and nothing can be updated).
  virtual bool InstallationUnreadable() { return false; }
  virtual void CollectMachineProfile() = 0;
  virtual LoadOutcome LoadSettings() = 0;
  // The language the loaded settings record.
  virtual int32_t Language() = 0;
  virtual void SetProfileLanguage(int32_t language) = 0;
  virtual void OpenProgressWindow(int32_t language) = 0;
  virtual void RunProgressLoop() = 0;
  virtual void HideProgressWindow() = 0;
  // Starts the host application and waits until it exits.
  virtual void LaunchHostApplication() = 0;

  // Worker thread, in this order.
  virtual bool InitializeStorageClient() = 0;
  virtual void StartSession() = 0;
  // Fetches and verifies the announced package (ok: it waits on disk to be installed).
  virtual platform::Status FetchPackage(const platform::CancelSignal& cancel) = 0;
  // Installs the fetched package; honours `cancel` until its swap begins.
  virtual platform::Status InstallPackage(const platform::CancelSignal& cancel) = 0;
  // After an installation, outside the foreground: replaces the updater with the release's own
  // when it carries one.
  virtual void UpdateUpdater() {}
  virtual void TeardownStorageClient() = 0;
  // Worker thread, before the host starts.
  virtual void SaveSettings() = 0;
  // Ends the whole process with `code` (the worker's way out when storage cannot start).
  virtual void ExitProcess(int code) = 0;
  // One line of update.log (any thread).
  virtual void Log(const LogEntry& entry) = 0;
  // The version the loaded settings record, as the log shows it ("2.05.9999").
  virtual std::string InstalledVersion() { return ""; }
};

struct RunTimings {
  uint32_t verdictPollMillis = 20;
  uint32_t finalPauseMillis = 500;
  // 0: wait for the verdict as long as the window is open.
  uint32_t verdictTimeoutMillis = 10000;
  // 0: the update holds the host back until it is installed.
  uint32_t foregroundDownloadMillis = 60000;
  // A foreground fetch that has received no byte for this long goes to the background (0: never).
  uint32_t noProgressMillis = 3000;
};

// Runs the whole sequence on the calling (main) thread and returns the exit code; the deadlines,
// pauses and polls run on `env`'s clock. The host has exited when it returns, and the worker
// with it.
int RunUpdater(platform::Env& env, UpdaterSteps& steps, RunState& state, const RunTimings& timings = {});

}  // namespace qx
