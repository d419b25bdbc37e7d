#include "package/delta_download.h"

#include "delta/format.h"
#include "delta/patch.h"
#include "package/package_install.h"
#include "package/signature.h"
#include "package/signature_fetch.h"

namespace qx {
namespace {

using platform::FileSystem;

// "M.m.b.BIN.from-<64 hex>" and the names of its download files; `*base` receives the first.
bool IsDeltaFileName(const std::string& name, std::string* base) {
  static const char* const kSuffixes[] = {".resume.tmp", ".resume", ".part", ""};
  for (const char* suffix : kSuffixes) {
    const std::string tail = suffix;
    if (name.size() <= tail.size() || name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
      continue;
    const std::string candidate = name.substr(0, name.size() - tail.size());
    std::string package;
    if (!SplitDeltaObjectKey(candidate, &package) || package.size() <= 4 ||
        package.compare(package.size() - 4, 4, ".BIN") != 0 ||
        package.find_first_not_of("0123456789.") != package.size() - 4) {
      continue;
    }
    *base = candidate;
    return true;
  }
  return false;
}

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
  if (applied.IsCancelled()) return DeltaFetchOutcome::kCancelled;
  if (!applied.ok()) {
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
  if (!HashFileInto(fs, folder + kHostExecutableName, kLargestDeltaExecutable, &hasher, &size)) return false;
  *digest = hasher.Finish();
  return true;
}

void RemoveOtherDeltaFiles(FileSystem& fs, const std::string& folder, const std::string& keepName,
                           UpdateLog* log) {
  RemoveDownloadFiles(fs, folder, keepName, IsDeltaFileName, "a delta file of another version or executable",
                      log);
}

DeltaFetchOutcome FetchVerifiedDelta(const DeploymentSettings& settings, const PackageRequest& request,
                                     const platform::Sha256Digest& hostDigest,
                                     const FetchEnvironment& environment, FetchedDelta* delta) {
  FileSystem& fs = *environment.fs;
  const std::string key = DeltaObjectKey(request.key, hostDigest);
  const std::string name = DeltaFileName(request.version, hostDigest);
  const std::string path = environment.folder + name;
  RemoveOtherDeltaFiles(fs, environment.folder, name, environment.log);
  if (settings.publicKey.empty()) {
    LogFetchStep(environment.log, "fetch " + key, "failed", "", "no public key configured");
    return DeltaFetchOutcome::kFailed;
  }

  ObjectTarget target;
  target.partPath = path + ".part";
  target.resumePath = path + ".resume";
  target.sizeLimit = PackageSizeLimit(request.announcedSize);
  target.hashPrefix = SignedMessagePrefix(key);
  target.objectSize = environment.expectedSize;

  for (bool chinese : {request.chinese, !request.chinese}) {
    const ObjectSource source = RegionSource(settings, environment, chinese, key);
    if (chinese != request.chinese) {
      LogFetchStep(environment.log, "fallback", "ok", source.region,
                   "the region of the installation's language did not deliver the delta");
    }
    std::vector<uint8_t> signature;
    switch (FetchSignature(source, environment, &signature)) {
      case SignatureOutcome::kFound:
        break;
      case SignatureOutcome::kMissing:
        return DeltaFetchOutcome::kNoDelta;
      case SignatureOutcome::kCancelled:
        return DeltaFetchOutcome::kCancelled;
      case SignatureOutcome::kRejected:
        return DeltaFetchOutcome::kFailed;
      case SignatureOutcome::kUnavailable:
        continue;
    }
    auto verifies = [&](const platform::Sha256Digest& digest) {
      return VerifyPackageSignatureDigest(settings.publicKey, digest, signature.data(), signature.size());
    };

    // A complete delta that an earlier run fetched: trusted only when its signature verifies.
    if (fs.FileExists(path)) {
      platform::Sha256Digest digest{};
      uint64_t size = 0;
      if (HashSignedFile(fs, path, target.hashPrefix, &digest, &size) && verifies(digest)) {
        LogFetchStep(environment.log, "verify " + name, "ok", source.region, "fetched by an earlier run");
        if (environment.expectedSize) environment.expectedSize(size);
        if (environment.progress) environment.progress(size);
        *delta = {path, size, 0};
        return CheckApplies(environment, path, name, hostDigest, source.region);
      }
      fs.RemoveFile(path);
      LogFetchStep(environment.log, "verify " + name, "rejected", source.region,
                   "an earlier file that does not verify was removed");
    }

    const FetchResult result = FetchObjectToFile(fs, source, target, environment.retry, environment.cancel,
                                                 environment.progress, environment.log);
    delta->fetchedBytes += result.fetchedBytes;
    if (result.outcome == FetchOutcome::kCancelled) return DeltaFetchOutcome::kCancelled;
    if (result.outcome == FetchOutcome::kUnavailable) continue;
    if (result.outcome != FetchOutcome::kComplete) return DeltaFetchOutcome::kFailed;
    if (!verifies(result.digest)) {
      DiscardPartialObject(fs, target);
      LogFetchStep(environment.log, "verify " + name, "rejected", source.region,
                   "the signature does not verify");
      return DeltaFetchOutcome::kFailed;
    }
    if (!fs.RenameFile(target.partPath, path).ok()) {
      LogFetchStep(environment.log, "verify " + name, "failed", source.region,
                   "the delta file cannot be named");
      return DeltaFetchOutcome::kFailed;
    }
    fs.RemoveFile(target.resumePath);
    fs.SyncParentDirectory(path);
    LogFetchStep(environment.log, "verify " + name, "ok", source.region, "");
    delta->path = path;
    delta->size = result.size;
    return CheckApplies(environment, path, name, hostDigest, source.region);
  }
  LogFetchStep(environment.log, "fetch " + key, "failed", "", "no region delivered the delta");
  return DeltaFetchOutcome::kFailed;
}

}  // namespace qx
