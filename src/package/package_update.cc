#include "package/package_update.h"

#include "log/update_log.h"
#include "package/delta_install.h"
#include "package/host_digest.h"
#include "package/package_install.h"
#include "settings/settings_record.h"
#include "storage/client.h"

namespace qx {
namespace {

using platform::Status;

// Every line logged through here has the step "update"; the outcome word and the detail tell the
// lines apart.
void LogOutcome(UpdateLog* log, const char* outcome, const std::string& detail) {
  LogEntry entry;
  entry.step = "update";
  entry.outcome = outcome;
  entry.detail = detail;
  LogStep(log, entry);
}

// For version 1.4.20 the detail starts with "1.4.20 offered as", followed by the request's key and
// the announced size.
void LogDue(UpdateLog* log, const PackageRequest& request) {
  LogOutcome(log, "due",
             VersionText(request.version) + " offered as " + request.key + ", " +
                 std::to_string(static_cast<int64_t>(request.announcedSize)) + " bytes announced");
}

// Kept apart from the "due" line so that FetchOfferedUpdate can fall back to the full package
// without logging the offer twice.
Status FetchPackageAfterDue(const DeploymentSettings& settings, const PackageRequest& request,
                            const FetchEnvironment& environment, FetchedPackage* package) {
  Status fetched = FetchVerifiedPackage(settings, request, environment, package);
  // A cancelled fetch is not ok either, so it has to be tested first or it would be logged as a
  // failure. The status goes back to the caller unchanged.
  if (fetched.IsCancelled()) {
    LogOutcome(environment.log, "cancelled", "the download is kept to be continued");
  } else if (!fetched.ok()) {
    LogOutcome(environment.log, "failed", "the package was not fetched");
  }
  return fetched;
}

// What an installation's outcome means for the verified file it installed from (`what`: a
// package or a delta): one that does not decode or apply is of no use to a later run; one that
// could not be written (a full disk) or was cancelled is kept, so the next start need not fetch it.
Status ConcludeInstallation(InstallOutcome installed, const std::string& path, const std::string& what,
                            const std::string& installedDetail, const FetchEnvironment& environment) {
  switch (installed) {
    case InstallOutcome::kCancelled:
      LogOutcome(environment.log, "cancelled", "the verified " + what + " is kept for the next start");
      return Status::Cancelled();
    case InstallOutcome::kBadPackage:
      environment.fs->RemoveFile(path);
      LogOutcome(environment.log, "failed", InstallOutcomeName(installed));
      return Status::Corruption("the " + what + " does not install: it was removed");
    case InstallOutcome::kFailed:
      LogOutcome(environment.log, "failed", InstallOutcomeName(installed));
      return Status::IoError("the new executable cannot be written or put in place: the " + what +
                             " is kept");
    case InstallOutcome::kInstalled:
    case InstallOutcome::kAlreadyInPlace:
      break;
  }
  environment.fs->RemoveFile(path);
  RemoveAllDownloadFiles(*environment.fs, environment.folder, environment.log);
  LogOutcome(environment.log, "ok", installedDetail);
  return Status::Ok();
}

// The host executable's SHA-256: the one the run began early, else computed now.
bool HostDigestOf(const FetchEnvironment& environment, platform::Sha256Digest* digest) {
  if (environment.hostDigest != nullptr)
    return environment.hostDigest->Get(*environment.fs, environment.folder, digest);
  return HashHostExecutable(*environment.fs, environment.folder, digest);
}

}  // namespace

const char kCompletionMessageEnglish[] = "Update completed.";
// "更新已经完成！" in GBK.
const char kCompletionMessageChinese[] = "\xB8\xFC\xD0\xC2\xD2\xD1\xBE\xAD\xCD\xEA\xB3\xC9\xA3\xA1";

const char* CompletionMessage(int32_t language) {
  return language == kLanguageChinese ? kCompletionMessageChinese : kCompletionMessageEnglish;
}

bool InitializeStorageClient() { return platform::InitializeHttpClient(); }

void TeardownStorageClient() { platform::TeardownHttpClient(); }

// `fs` and `env` in the environment must be set, since both are dereferenced here; `cancel` may be
// null. The folder is empty or ends in a separator, because file names are appended to it
// directly.
Status InstallVerifiedPackage(const std::string& packagePath, const FetchEnvironment& environment) {
  const InstallOutcome installed = InstallPackageFile(*environment.fs, environment.folder, packagePath,
                                                      environment.cancel, environment.log, *environment.env);
  // The outcome's name becomes the detail of the "ok" line, so the log tells "ok" from
  // "already-in-place".
  return ConcludeInstallation(installed, packagePath, "package", InstallOutcomeName(installed), environment);
}

Status FetchOfferedUpdate(const DeploymentSettings& settings, const PackageRequest& request,
                          const FetchEnvironment& environment, FetchedUpdate* update) {
  LogDue(environment.log, request);
  platform::FileSystem& fs = *environment.fs;
  platform::Sha256Digest host{};
  const std::string packageName = PackageFileName(request.version);
  RemoveOtherDownloadFiles(fs, environment.folder, DownloadKind::kPackage, packageName, environment.log);
  if (fs.FileExists(environment.folder + packageName)) {
    // A package fetched by an earlier run needs no download at all.
    RemoveOtherDownloadFiles(fs, environment.folder, DownloadKind::kDelta, "", environment.log);
  } else if (settings.publicKey.empty()) {
    // Nothing is installed without a public key: the package's fetch says so.
  } else if (!HostDigestOf(environment, &host)) {
    RemoveOtherDownloadFiles(fs, environment.folder, DownloadKind::kDelta, "", environment.log);
    LogOutcome(environment.log, "package", "no host executable to apply a delta to");
  } else {
    switch (FetchVerifiedDelta(settings, request, host, environment, &update->delta)) {
      case DeltaFetchOutcome::kReady:
        update->fromDelta = true;
        return Status::Ok();
      case DeltaFetchOutcome::kCancelled:
        LogOutcome(environment.log, "cancelled", "the delta download is kept to be continued");
        return Status::Cancelled();
      case DeltaFetchOutcome::kNoDelta:
        LogOutcome(environment.log, "package", "no delta from this host executable: the full package");
        break;
      case DeltaFetchOutcome::kFailed:
        LogOutcome(environment.log, "package", "the delta did not deliver: the full package");
        break;
    }
    // The bar follows the package's bytes from here on.
    if (environment.expectedSize) environment.expectedSize(static_cast<uint64_t>(request.announcedSize));
    if (environment.progress) environment.progress(0);
  }
  update->fromDelta = false;
  return FetchPackageAfterDue(settings, request, environment, &update->package);
}

// Expects an `update` filled by a successful FetchOfferedUpdate, as only the member chosen by
// `fromDelta` is meaningful.
Status InstallFetchedUpdate(const FetchedUpdate& update, const FetchEnvironment& environment) {
  if (!update.fromDelta) return InstallVerifiedPackage(update.package.path, environment);
  const InstallOutcome installed = InstallDeltaFile(*environment.fs, environment.folder, update.delta.path,
                                                    environment.cancel, environment.log, *environment.env);
  // A delta that does not apply is removed and reported as kCorruption; the full package is not
  // tried within this call.
  return ConcludeInstallation(installed, update.delta.path, "delta", "installed from the delta", environment);
}

}  // namespace qx
