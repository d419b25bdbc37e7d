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

StepOutcome RealUpdaterSteps::FetchPackage(const platform::CancelSignal& cancel) {
  FetchEnvironment environment;
  environment.cancel = &cancel;
  switch (FetchAnnouncedPackage(settings_, environment, &fetched_)) {
    case PackageFetchOutcome::kVerified:
      return StepOutcome::kDone;
    case PackageFetchOutcome::kCancelled:
      return StepOutcome::kCancelled;
    case PackageFetchOutcome::kFailed:
      break;
  }
  return StepOutcome::kFailed;
}

StepOutcome RealUpdaterSteps::InstallPackage(const platform::CancelSignal& cancel) {
  FetchEnvironment environment;
  environment.cancel = &cancel;
  switch (InstallVerifiedPackage(fetched_.path, environment)) {
    case UpdateOutcome::kInstalled:
      return StepOutcome::kDone;
    case UpdateOutcome::kCancelled:
      return StepOutcome::kCancelled;
    case UpdateOutcome::kFailed:
      break;
  }
  return StepOutcome::kFailed;
}

void RealUpdaterSteps::TeardownStorageClient() { qx::TeardownStorageClient(); }

void RealUpdaterSteps::SaveSettings() { qx::SaveSettings(*settings_file_, TheSettingsRecord()); }

void RealUpdaterSteps::ExitProcess(int code) { platform::ExitProcessNow(code); }

void RealUpdaterSteps::Sleep(uint32_t milliseconds) { platform::SleepMillis(milliseconds); }

int64_t RealUpdaterSteps::NowMillis() { return platform::MonotonicNanos() / 1000000; }

RunTimings RealUpdaterSteps::Timings() const {
  RunTimings timings;
  timings.verdictTimeoutMillis = settings_.verdictTimeoutSeconds * 1000;
  timings.foregroundDownloadMillis = settings_.foregroundDownloadSeconds * 1000;
  return timings;
}

}  // namespace qx
