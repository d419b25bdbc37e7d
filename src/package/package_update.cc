#include "package/package_update.h"

#include "package/package_install.h"
#include "package/storage_client.h"
#include "run/update_log.h"
#include "settings/settings_record.h"

namespace qx {
namespace {

void LogOutcome(const char* outcome, const std::string& detail) {
  LogEntry entry;
  entry.step = "update";
  entry.outcome = outcome;
  entry.detail = detail;
  LogStep(entry);
}

std::string VersionText(const Version& version) {
  return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
         std::to_string(version.build);
}

}  // namespace

bool InitializeStorageClient() { return InitializeStorage(); }

void TeardownStorageClient() { TeardownStorage(); }

PackageFetchOutcome FetchAnnouncedPackage(const DeploymentSettings& settings,
                                          const FetchEnvironment& environment, FetchedPackage* package) {
  RunState& state = TheRunState();
  const bool chinese = IsChinese(TheSettingsRecord());
  PackageRequest request;
  request.key = AnnouncedPackageKey();
  request.version = state.OfferedVersion;
  request.announcedSize = state.ExpectedPackageSize.load(std::memory_order_acquire);
  request.chinese = chinese;
  LogOutcome("due", VersionText(request.version) + " offered as " + request.key + ", " +
                        std::to_string(static_cast<int64_t>(request.announcedSize)) + " bytes announced");

  const PackageFetchOutcome outcome = FetchVerifiedPackage(settings, request, environment, package);
  switch (outcome) {
    case PackageFetchOutcome::kVerified:
      break;
    case PackageFetchOutcome::kCancelled:
      LogOutcome("cancelled", "the download is kept to be continued");
      break;
    case PackageFetchOutcome::kFailed:
      state.statusLine.Set(FaultMessage(chinese));
      LogOutcome("failed", "the package was not fetched");
      break;
  }
  return outcome;
}

UpdateOutcome DownloadAndInstallPackage(const DeploymentSettings& settings,
                                        const FetchEnvironment& environment) {
  FetchedPackage package;
  switch (FetchAnnouncedPackage(settings, environment, &package)) {
    case PackageFetchOutcome::kVerified:
      return InstallVerifiedPackage(package.path, environment);
    case PackageFetchOutcome::kCancelled:
      return UpdateOutcome::kCancelled;
    case PackageFetchOutcome::kFailed:
      break;
  }
  return UpdateOutcome::kFailed;
}

UpdateOutcome InstallVerifiedPackage(const std::string& packagePath, const FetchEnvironment& environment) {
  RunState& state = TheRunState();
  const bool chinese = IsChinese(TheSettingsRecord());
  const InstallOutcome installed =
      InstallPackageFile(*environment.fs, environment.folder, packagePath, environment.cancel);
  if (installed == InstallOutcome::kCancelled) {
    LogOutcome("cancelled", "the verified package is kept for the next start");
    return UpdateOutcome::kCancelled;
  }
  if (installed == InstallOutcome::kBadPackage || installed == InstallOutcome::kFailed) {
    // A package that does not decode is of no use to a later run; one that could not be written
    // (a full disk) is kept so that the next start need not fetch it again.
    if (installed == InstallOutcome::kBadPackage) environment.fs->RemoveFile(packagePath);
    state.statusLine.Set(FaultMessage(chinese));
    LogOutcome("failed", InstallOutcomeName(installed));
    return UpdateOutcome::kFailed;
  }
  environment.fs->RemoveFile(packagePath);

  const Version version = state.OfferedVersion;
  TheSettingsRecord().setVersion(static_cast<int32_t>(version.major), static_cast<int32_t>(version.minor),
                                 static_cast<int32_t>(version.build));
  state.UpdateState.store(kUpdateEnded, std::memory_order_release);
  state.statusLine.Set(chinese ? kCompletionMessageChinese : kCompletionMessageEnglish);
  state.ExpectedPackageSize.store(state.ReceivedBytes.load());
  LogOutcome("ok", VersionText(version) + " " + InstallOutcomeName(installed));
  return UpdateOutcome::kInstalled;
}

}  // namespace qx
