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
#include "run/run.h"
#include "run/run_sequence.h"
#include "settings/deployment_settings.h"
#include "settings/settings_file.h"

namespace qx {

class ProgressWindow;

// What the run shows and records for the outcome of a fetch or an installation: the fault
// message on failure; after an installation the new version in the settings, UpdateState ended,
// the completion message and ExpectedPackageSize equal to ReceivedBytes (the bar's 100 %).
void RecordFetchOutcome(RunState& state, int32_t language, const platform::Status& fetched);
void RecordInstallOutcome(RunState& state, SettingsRecord& settings, const platform::Status& installed);

// The session's verdicts written into the run: the status text and announced size at once, then
// the offer and UpdateState (an update also resets the bar to 0).
std::shared_ptr<VerdictSink> MakeRunVerdicts(Run& run, std::function<void()> updateAnnounced = {});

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

  platform::Env& env_;
  DeploymentSettings settings_;
  Run& run_;
  std::unique_ptr<SettingsFile> settings_file_;
  UpdateLog log_;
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
