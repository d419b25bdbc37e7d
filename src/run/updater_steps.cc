#include "run/updater_steps.h"

#include "link/machine_profile.h"
#include "link/session.h"
#include "package/package_update.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "run/host_launch.h"
#include "settings/settings_store.h"
#include "ui/progress_window.h"

namespace qx {

constexpr const char* kSettingsFileName = "config.cfg";

RealUpdaterSteps::RealUpdaterSteps(DeploymentSettings settings)
    : settings_(std::move(settings)),
      settings_file_(OpenSettingsFile(*platform::DefaultFileSystem(), kSettingsFileName, settings_)),
      log_(*platform::DefaultFileSystem(), kUpdateLogName) {
  SetUpdateLog(&log_);
  if (settings_.proxy.empty()) return;
  if (IsUsableProxy(settings_.proxy)) {
    platform::SetHttpProxy(settings_.proxy);
  } else {
    LogStep({"settings", "ignored", 0, "", "", -1, -1, "", 0, "[network] proxy is not http://HOST:PORT"});
  }
}

std::unique_ptr<platform::InstanceLock> RealUpdaterSteps::LockInstallation() {
  return platform::TryLockFolder(platform::WorkingDirectory());
}

void RealUpdaterSteps::CollectMachineProfile() { qx::CollectMachineProfile(); }

LoadOutcome RealUpdaterSteps::LoadSettings() {
  return qx::LoadSettings(*settings_file_, &TheSettingsRecord());
}

void RealUpdaterSteps::SetProfileLanguage(int32_t language) { qx::SetProfileLanguage(language); }

void RealUpdaterSteps::OpenProgressWindow(int32_t language) { qx::OpenProgressWindow(language); }

void RealUpdaterSteps::RunProgressLoop() { qx::RunProgressLoop(); }

void RealUpdaterSteps::HideProgressWindow() { qx::HideProgressWindow(); }

void RealUpdaterSteps::LaunchHostApplication() { qx::LaunchHostApplication(AffinityAtStart()); }

bool RealUpdaterSteps::InitializeStorageClient() { return qx::InitializeStorageClient(); }

void RealUpdaterSteps::StartSession() { qx::StartSession(settings_); }

void RealUpdaterSteps::DownloadAndInstallPackage() {
  FetchEnvironment environment;
  environment.cancel = &cancel_;
  qx::DownloadAndInstallPackage(settings_, environment);
}

void RealUpdaterSteps::TeardownStorageClient() { qx::TeardownStorageClient(); }

void RealUpdaterSteps::SaveSettings() { qx::SaveSettings(*settings_file_, TheSettingsRecord()); }

void RealUpdaterSteps::ExitProcess(int code) { platform::ExitProcessNow(code); }

void RealUpdaterSteps::Sleep(uint32_t milliseconds) { platform::SleepMillis(milliseconds); }

}  // namespace qx
