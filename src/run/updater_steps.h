// The real steps of a run, wired to the subsystems.
#pragma once

#include <memory>

#include "package/package_download.h"
#include "run/run_sequence.h"
#include "run/update_log.h"
#include "settings/deployment_settings.h"
#include "settings/settings_file.h"

namespace qx {

class RealUpdaterSteps : public UpdaterSteps {
 public:
  explicit RealUpdaterSteps(DeploymentSettings settings);

  std::unique_ptr<platform::InstanceLock> LockInstallation() override;
  void CollectMachineProfile() override;
  LoadOutcome LoadSettings() override;
  void SetProfileLanguage(int32_t language) override;
  void OpenProgressWindow(int32_t language) override;
  void RunProgressLoop() override;
  void HideProgressWindow() override;
  void LaunchHostApplication() override;

  bool InitializeStorageClient() override;
  void StartSession() override;
  StepOutcome FetchPackage(const platform::CancelSignal& cancel) override;
  StepOutcome InstallPackage(const platform::CancelSignal& cancel) override;
  void TeardownStorageClient() override;
  void SaveSettings() override;
  void ExitProcess(int code) override;
  void Sleep(uint32_t milliseconds) override;
  int64_t NowMillis() override;

  // The run's budgets, from update.ini.
  RunTimings Timings() const;

 private:
  DeploymentSettings settings_;
  std::unique_ptr<SettingsFile> settings_file_;
  UpdateLog log_;
  FetchedPackage fetched_;
};

}  // namespace qx
