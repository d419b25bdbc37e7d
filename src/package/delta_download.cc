#include "package/delta_download.h"

#include "delta/format.h"
#include "delta/patch.h"
#include "package/package_install.h"
#include "package/signature.h"
#include "package/signature_fetch.h"

namespace qx {
namespace {

using platform::FileSystem;

// Applies the delta at `path` to the host executable, keeping nothing but the verdict.
platform::Status TryDelta(FileSystem& fs, const std::string& folder, const std::string& path,
                          const platform::Sha256Digest& hostDigest, const platform::CancelSignal* cancel) {
  FileBytes delta, host;
  platform::Status opened = OpenDeltaFiles(fs, path, folder + kHostExecutableName, &delta, &host);
  if (!opened.ok()) return opened;
  return ApplyDelta(
      delta, host, &hostDigest, [](const uint8_t*, size_t) { return true; }, cancel);
}

// The last steps of a delta on disk: it must apply. Removed when it does not.
DeltaFetchOutcome CheckApplies(const FetchEnvironment& environment, const std::string& path,
                               const std::string& name, const platform::Sha256Digest& hostDigest,
                               const std::string& region) {
  const platform::Status applied =
      TryDelta(*environment.fs, environment.folder, path, hostDigest, environment.cancel);
  // Cancellation is also a status that is not ok, so it is tested first; otherwise stopping the
  // run would delete a verified delta.
  if (applied.IsCancelled()) return DeltaFetchOutcome::kCancelled;
  if (!applied.ok()) {
    // Without this the next run would find the file, verify its signature again and fail at the
    // same point.
    environment.fs->RemoveFile(path);
    LogFetchStep(environment.log, "check " + name, "rejected", region, applied.message());
    return DeltaFetchOutcome::kFailed;
  }
  LogFetchStep(environment.log, "check " + name, "ok", region, "applies to the host executable");
  return DeltaFetchOutcome::kReady;
}

}  // namespace

std::string DeltaFileName(const Version& version, const platform::Sha256Digest& oldDigest) {
  return DeltaObjectKey(PackageFileName(version), oldDigest);
}

bool HashHostExecutable(FileSystem& fs, const std::string& folder, platform::Sha256Digest* digest) {
  platform::Sha256Hasher hasher;
  uint64_t size = 0;
  // The size limit is the one DecodeDeltaHeader puts on the old executable, so a host beyond it
  // could have no valid delta. On failure `*digest` keeps its old value.
  if (!HashFileInto(fs, folder + kHostExecutableName, kLargestDeltaExecutable, &hasher, &size)) return false;
  *digest = hasher.Finish();
  return true;
}

DeltaFetchOutcome FetchVerifiedDelta(const DeploymentSettings& settings, const PackageRequest& request,
                                     const platform::Sha256Digest& hostDigest,
                                     const FetchEnvironment& environment, FetchedDelta* delta) {
  VerifiedObject object;
  object.kind = DownloadKind::kDelta;
  object.key = DeltaObjectKey(request.key, hostDigest);
  object.name = DeltaFileName(request.version, hostDigest);
  object.announcedSize = request.announcedSize;
  object.region = request.region;
  const platform::Status fetched = FetchVerifiedObject(settings, object, environment, delta);
  if (fetched.IsCancelled()) return DeltaFetchOutcome::kCancelled;
  if (fetched.IsNotFound()) return DeltaFetchOutcome::kNoDelta;
  if (!fetched.ok()) return DeltaFetchOutcome::kFailed;
  return CheckApplies(environment, delta->path, object.name, hostDigest, delta->region);
}

}  // namespace qx
