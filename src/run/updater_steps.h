// The real steps of a run, wired to the subsystems over one Run.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "link/session.h"
#include "log/update_log.h"
#include "package/host_digest.h"
#include "package/package_download.h"
#include "package/package_update.h"
#include "platform/env.h"
#include "run/host_launch.h"
#include "run/run.h"
#include "run/run_sequence.h"
#include "settings/deployment_settings.h"
#include "settings/settings_file.h"
#include "state/probation.h"
#include "state/updater_state.h"

namespace qx {

class ProgressWindow;

// What the run shows and records for the outcome of a fetch or an installation: the fault
// message on failure; after an installation the new version in the settings, UpdateState ended,
// the completion message and ExpectedPackageSize equal to ReceivedBytes (the bar's 100 %).
void RecordFetchOutcome(RunState& state, int32_t language, const platform::Status& fetched);
void RecordInstallOutcome(RunState& state, SettingsRecord& settings, const platform::Status& installed);

// Whether an offered version is refused (a release rolled back on this machine, or one below the
// last version installed).
using RefusedVersionCheck = std::function<bool(const Version& offered)>;

// The session's verdicts written into the run: the status text and announced size at once, then
// the offer and UpdateState (an update also resets the bar to 0). An offer of a refused version
// is no update, shown as such with the recorded version; `updateAnnounced` is told of every other
// update as soon as it is announced.
std::shared_ptr<VerdictSink> MakeRunVerdicts(Run& run, RefusedVersionCheck refused = nullptr,
                                             std::function<void()> updateAnnounced = {});

// The package request of the verdict that the run state holds.
PackageRequest RequestOfVerdict(const RunState& state, int32_t language);

class RealUpdaterSteps : public UpdaterSteps {
 public:
  // `env` must outlive the steps and every thread of the run.
  RealUpdaterSteps(platform::Env& env, DeploymentSettings settings, Run& run);
  ~RealUpdaterSteps() override;

  std::unique_ptr<platform::InstanceLock> LockInstallation() override;
  bool InstallationUnreadable() override;
  void CollectMachineProfile() override;
  LoadOutcome LoadSettings() override;
  int32_t Language() override;
  void SetProfileLanguage(int32_t language) override;
  void OpenProgressWindow(int32_t language) override;
  void RunProgressLoop() override;
  void HideProgressWindow() override;
  void LaunchHostApplication() override;

  bool InitializeStorageClient() override;
  void StartSession() override;
  platform::Status FetchPackage(const platform::CancelSignal& cancel) override;
  platform::Status InstallPackage(const platform::CancelSignal& cancel) override;
  void UpdateUpdater() override;
  void TeardownStorageClient() override;
  void SaveSettings() override;
  void ExitProcess(int code) override;
  void Log(const LogEntry& entry) override;
  std::string InstalledVersion() override;

  // The run's budgets, from update.ini.
  RunTimings Timings() const;

 private:
  FetchEnvironment Environment(const platform::CancelSignal& cancel);
  void LogSettingsProblems();
  void LogProxy(const platform::ProxyServer& proxy);
  // `versionKnown`: the settings were read (else the installed version shows as unknown).
  void LogOpeningLine(bool versionKnown);
  void LogUpdaterStart();
  void LogNote(const std::string& step, const std::string& outcome, const std::string& detail);

  // update.state beside the record: read it, finish a swap a stopped run left, hold the floor.
  void KeepStateWithRecord();
  bool FinishPendingSwap();
  bool HoldTheFloor();
  // Notes a swap before it begins (with the host executable as it is now), and what its end
  // leaves: the installed version's probation, or the restored one with the crashed refused.
  void NoteSwapAhead(PendingSwap::Kind kind, const Version& from, const Version& to);
  void ClearPendingSwap();
  void ConcludeInstallation(const Version& from, const Version& to);
  void ConcludeRollback(const Version& crashed, const Version& restored);
  void UpdateStateFile(const std::function<void(UpdaterState*)>& change);
  // A watched start of a version on probation; true when it called for a rollback that restored
  // the previous version.
  bool JudgeHostRun(const Version& running, const HostRun& host);
  bool RollBack(const Version& crashed);

  platform::Env& env_;
  DeploymentSettings settings_;
  Run& run_;
  std::unique_ptr<SettingsFile> settings_file_;
  UpdateLog log_;
  UpdaterStateFile state_file_;
  ProbationSettings probation_;
  std::unique_ptr<ProgressWindow> window_;
  FetchedUpdate fetched_;
  // The running program's path, as it was at the start: a swap renames the running file.
  const std::string executable_;
  std::string build_;  // of the running program, found at the start
  // Orders the updater's swap against the removal of the one an earlier swap replaced.
  std::mutex updater_swap_;
  // Shared with the session's verdicts, which may come after the steps are gone.
  std::shared_ptr<HostDigestTask> host_digest_ = std::make_shared<HostDigestTask>();
  // Begun when the window opens; the session's Hello waits for it.
  std::shared_ptr<ProcessorClockTiming> clock_timing_ = std::make_shared<ProcessorClockTiming>();
};

}  // namespace qx
