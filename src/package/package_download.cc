#include "package/package_download.h"

#include <cmath>
#include <cstring>

#include "log/update_log.h"
#include "package/package_install.h"
#include "package/signature.h"
#include "package/signature_fetch.h"

namespace qx {
namespace {

using platform::FileSystem;
using platform::Status;

bool Verifies(const DeploymentSettings& settings, const platform::Sha256Digest& digest,
              const std::vector<uint8_t>& signature) {
  return VerifyPackageSignatureDigest(settings.publicKey, digest, signature.data(), signature.size());
}

bool IsDigits(const std::string& text, size_t from, size_t to) {
  if (from >= to) return false;
  for (size_t i = from; i < to; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// "M.m.b.BIN" and the names of its download files; `*base` receives "M.m.b.BIN".
bool IsPackageFileName(const std::string& name, std::string* base) {
  static const char* const kSuffixes[] = {"", ".part", ".resume", ".resume.tmp"};
  for (const char* suffix : kSuffixes) {
    const std::string tail = std::string(".BIN") + suffix;
    if (name.size() <= tail.size() || name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
      continue;
    const std::string version = name.substr(0, name.size() - tail.size());
    const size_t first = version.find('.');
    const size_t second = first == std::string::npos ? std::string::npos : version.find('.', first + 1);
    if (second == std::string::npos || !IsDigits(version, 0, first) ||
        !IsDigits(version, first + 1, second) || !IsDigits(version, second + 1, version.size())) {
      continue;
    }
    *base = version + ".BIN";
    return true;
  }
  return false;
}

}  // namespace

ObjectSource RegionSource(const DeploymentSettings& settings, const FetchEnvironment& environment,
                          bool chinese, const std::string& key) {
  ObjectSource source;
  source.options = StorageOptionsFor(settings, chinese);
  source.options.limits = environment.limits;
  source.options.env = environment.env;
  source.bucket = BucketFor(settings, chinese);
  source.key = key;
  source.region = chinese ? "cn" : "hk";
  return source;
}

const char kFaultMessageEnglish[] = "File fault, please try again later.";
// "更新文件存在故障, 请稍后再试。" in GBK.
const char kFaultMessageChinese[] =
    "\xB8\xFC\xD0\xC2\xCE\xC4\xBC\xFE\xB4\xE6\xD4\xDA\xB9\xCA\xD5\xCF, "
    "\xC7\xEB\xC9\xD4\xBA\xF3\xD4\xD9\xCA\xD4\xA1\xA3";

const char* FaultMessage(bool chinese) { return chinese ? kFaultMessageChinese : kFaultMessageEnglish; }

StorageOptions StorageOptionsFor(const DeploymentSettings& settings, bool chinese) {
  StorageOptions options;
  options.endpoint = chinese ? settings.endpointCn : settings.endpointHk;
  options.accessKeyId = settings.accessKeyId;
  options.accessKeySecret = settings.accessKeySecret;
  return options;
}

const std::string& BucketFor(const DeploymentSettings& settings, bool chinese) {
  return chinese ? settings.bucketCn : settings.bucketHk;
}

uint64_t PackageSizeLimit(float announcedSize) {
  const double announced = announcedSize;
  if (!(announced > 0) || announced >= static_cast<double>(kLargestPackage)) return kLargestPackage;
  // The offer carries the size rounded up to a thousandth of a mebibyte, turned into bytes with
  // a few 32-bit float steps of 2^-24 relative error each: a millionth covers them all.
  const double limit = std::floor(announced * (1.0 + std::ldexp(1.0, -20))) + 1;
  return limit >= static_cast<double>(kLargestPackage) ? kLargestPackage : static_cast<uint64_t>(limit);
}

void LogFetchStep(UpdateLog* log, const std::string& step, const std::string& outcome,
                  const std::string& region, const std::string& detail, const platform::Status* status) {
  LogEntry entry;
  entry.step = step;
  entry.outcome = outcome;
  entry.region = region;
  entry.detail = detail;
  if (status != nullptr) AddStatusToLogEntry(*status, &entry);
  LogStep(log, entry);
}

bool HashSignedFile(FileSystem& fs, const std::string& path, const std::string& prefix,
                    platform::Sha256Digest* digest, uint64_t* size) {
  platform::Sha256Hasher hasher;
  hasher.Update(reinterpret_cast<const uint8_t*>(prefix.data()), prefix.size());
  if (!HashFileInto(fs, path, kLargestPackage, &hasher, size)) return false;
  *digest = hasher.Finish();
  return true;
}

void RemoveDownloadFiles(FileSystem& fs, const std::string& folder, const std::string& keepName,
                         DownloadFileMatcher matches, const char* what, UpdateLog* log) {
  std::vector<std::string> names;
  if (!fs.ListFolder(folder, &names).ok()) return;
  for (const std::string& name : names) {
    std::string base;
    if (matches(name, &base) && base != keepName && fs.RemoveFile(folder + name).ok()) {
      LogFetchStep(log, "remove " + name, "ok", "", what);
    }
  }
}

void RemoveOtherPackageFiles(FileSystem& fs, const std::string& folder, const std::string& keepName,
                             UpdateLog* log) {
  RemoveDownloadFiles(fs, folder, keepName, IsPackageFileName, "a package file of another version", log);
}

Status FetchVerifiedPackage(const DeploymentSettings& settings, const PackageRequest& request,
                            const FetchEnvironment& environment, FetchedPackage* package) {
  FileSystem& fs = *environment.fs;
  const std::string name = PackageFileName(request.version);
  const std::string path = environment.folder + name;
  RemoveOtherPackageFiles(fs, environment.folder, name, environment.log);
  if (settings.publicKey.empty()) {
    const Status unusable = Status::InvalidArgument("no public key configured: nothing is installed");
    LogFetchStep(environment.log, "fetch " + request.key, "failed", "", unusable.message());
    return unusable;
  }

  ObjectTarget target;
  target.partPath = path + ".part";
  target.resumePath = path + ".resume";
  target.sizeLimit = PackageSizeLimit(request.announcedSize);
  target.hashPrefix = SignedMessagePrefix(request.key);
  const FetchProgress& progress = environment.progress;

  for (bool chinese : {request.chinese, !request.chinese}) {
    const ObjectSource source = RegionSource(settings, environment, chinese, request.key);
    if (chinese != request.chinese) {
      LogFetchStep(environment.log, "fallback", "ok", source.region,
                   "the region of the installation's language did not deliver");
    }
    std::vector<uint8_t> signature;
    switch (FetchSignature(source, environment, &signature)) {
      case SignatureOutcome::kFound:
        break;
      case SignatureOutcome::kCancelled:
        return Status::Cancelled();
      case SignatureOutcome::kMissing:
        return Status::NotFound("the package has no signature");
      case SignatureOutcome::kRejected:
        return Status::Corruption("the package's signature object is no signature");
      case SignatureOutcome::kUnavailable:
        continue;
    }

    // A complete package that an earlier run fetched: trusted only when its signature verifies.
    platform::Sha256Digest digest{};
    uint64_t size = 0;
    if (fs.FileExists(path)) {
      if (HashSignedFile(fs, path, target.hashPrefix, &digest, &size) &&
          Verifies(settings, digest, signature)) {
        LogFetchStep(environment.log, "verify " + name, "ok", source.region, "fetched by an earlier run");
        if (progress) progress(size);
        *package = {path, size, 0};
        return Status::Ok();
      }
      fs.RemoveFile(path);
      LogFetchStep(environment.log, "verify " + name, "rejected", source.region,
                   "an earlier file that does not verify was removed");
    }

    bool retried_from_zero = false;
    for (;;) {
      const FetchResult result = FetchObjectToFile(fs, source, target, environment.retry, environment.cancel,
                                                   progress, environment.log);
      package->fetchedBytes += result.fetchedBytes;
      if (result.outcome == FetchOutcome::kCancelled) return Status::Cancelled();
      if (result.outcome == FetchOutcome::kTooLarge) {
        return Status::Failure(Status::Code::kTooLarge, "the package passed its size limit");
      }
      if (result.outcome == FetchOutcome::kLocalFault)
        return Status::IoError("the package file cannot be written");
      if (result.outcome == FetchOutcome::kUnavailable) break;
      if (!Verifies(settings, result.digest, signature)) {
        DiscardPartialObject(fs, target);
        // A body continued from an earlier run may hold bytes of something else: fetch it whole once.
        if (result.resumedFrom > 0 && !retried_from_zero) {
          LogFetchStep(environment.log, "verify " + name, "rejected", source.region,
                       "a continued body does not verify: fetching it whole");
          retried_from_zero = true;
          continue;
        }
        const Status rejected = Status::Corruption("the signature does not verify");
        LogFetchStep(environment.log, "verify " + name, "rejected", source.region, rejected.message());
        return rejected;
      }
      if (!fs.RenameFile(target.partPath, path).ok()) {
        const Status unnamed = Status::IoError("the package file cannot be named");
        LogFetchStep(environment.log, "verify " + name, "failed", source.region, unnamed.message());
        return unnamed;
      }
      fs.RemoveFile(target.resumePath);
      fs.SyncParentDirectory(path);
      LogFetchStep(environment.log, "verify " + name, "ok", source.region, "");
      package->path = path;
      package->size = result.size;
      return Status::Ok();
    }
  }
  const Status undelivered = Status::Failure(Status::Code::kTransfer, "no region delivered the package");
  LogFetchStep(environment.log, "fetch " + request.key, "failed", "", undelivered.message());
  return undelivered;
}

}  // namespace qx
