/*
 * Downloads a signed object and gives it its final name only once its signature verifies.
 * FetchVerifiedObject goes through the regions, the object's own first: it gets the signature,
 * then a RegionFetch takes a file left by an earlier run or streams the body into a .part file and
 * checks the digest before the rename. A region that cannot deliver passes the turn to the next,
 * while a signature that fails, a cancel, a size overrun or a disk fault ends the whole fetch.
 */
#include "package/package_download.h"

#include <cmath>

#include "log/update_log.h"
#include "package/package_install.h"
#include "package/rejected_objects.h"
#include "package/signature.h"
#include "package/signature_fetch.h"
#include "settings/settings_record.h"

namespace qx {
namespace {

using platform::FileSystem;
using platform::Status;

const char* Noun(DownloadKind kind) {
  switch (kind) {
    case DownloadKind::kPackage:
      return "package";
    case DownloadKind::kDelta:
      return "delta";
    // Leaves the switch for the return below, which also gives a value outside the enum a name.
    case DownloadKind::kUpdater:
      break;
  }
  return "updater";
}

// SHA-256 of `prefix` followed by the file at `path` (the signed message of an object on disk);
// false when it cannot be read.
bool HashSignedFile(FileSystem& fs, const std::string& path, const std::string& prefix,
                    platform::Sha256Digest* digest, uint64_t* size) {
  // The prefix goes in first because the signature covers prefix and body as one message. A
  // download seeds its hash the same way through target_.hashPrefix, so Verifies can judge either
  // digest.
  platform::Sha256Hasher hasher;
  hasher.Update(reinterpret_cast<const uint8_t*>(prefix.data()), prefix.size());
  // A file longer than kLargestPackage fails here too, and `*digest` is then left untouched.
  if (!HashFileInto(fs, path, kLargestPackage, &hasher, size)) return false;
  *digest = hasher.Finish();
  return true;
}

// The fetch of one object in one region, once its signature object is in hand.
class RegionFetch {
 public:
  // Settings, object, environment and source are kept as references and must outlive this; only
  // the signature is taken over.
  RegionFetch(const DeploymentSettings& settings, const VerifiedObject& object,
              const FetchEnvironment& environment, const ObjectSource& source, std::vector<uint8_t> signature)
      : settings_(settings),
        object_(object),
        environment_(environment),
        fs_(*environment.fs),
        source_(source),
        signature_(std::move(signature)),
        path_(environment.folder + object.name) {
    target_.partPath = path_ + ".part";
    target_.resumePath = path_ + ".resume";
    target_.sizeLimit = object.kind == DownloadKind::kDelta ? DeltaSizeLimit(object.announcedSize)
                                                            : PackageSizeLimit(object.announcedSize);
    // The object's own limit can only tighten the one worked out from the announced size; 0 means
    // it sets none.
    if (object.sizeLimit != 0 && object.sizeLimit < target_.sizeLimit) target_.sizeLimit = object.sizeLimit;
    // The prefix is made from the object's key, so the digest depends on the key as well as on the
    // body.
    target_.hashPrefix = SignedMessagePrefix(object.key);
    // For other kinds the callback stays empty and the download skips it.
    if (object.kind == DownloadKind::kDelta) target_.objectSize = environment.expectedSize;
  }

  // A complete file that an earlier run fetched: trusted only when its signature verifies, and
  // removed when it does not.
  bool TakeEarlierFile(FetchedObject* fetched) {
    if (!fs_.FileExists(path_)) return false;
    platform::Sha256Digest digest{};
    uint64_t size = 0;
    if (HashSignedFile(fs_, path_, target_.hashPrefix, &digest, &size) && Verifies(digest)) {
      Log("verify " + object_.name, "ok", "fetched by an earlier run");
      if (object_.kind == DownloadKind::kDelta && environment_.expectedSize) environment_.expectedSize(size);
      // Nothing is downloaded on this path, so the full size is reported at once.
      if (environment_.progress) environment_.progress(size);
      fetched->path = path_;
      fetched->size = size;
      fetched->region = source_.region;
      return true;
    }
    fs_.RemoveFile(path_);
    Log("verify " + object_.name, "rejected", "an earlier file that does not verify was removed");
    return false;
  }

  // Fetches and verifies the body; `*undelivered` when this region did not deliver it.
  Status FetchBody(FetchedObject* fetched, bool* undelivered) {
    *undelivered = false;
    // Asked before any body request. `*undelivered` stays false, so the caller ends with this
    // status and does not turn to the other region.
    if (StillRejected(source_, signature_, environment_)) {
      return Status::Corruption(Text("the ", " failed its signature and has not changed since"));
    }
    bool fetched_whole_again = false;
    for (;;) {
      const FetchResult result =
          FetchObjectToFile(fs_, source_, target_, environment_.retry, environment_.cancel,
                            environment_.progress, environment_.log);
      // Adds up over both rounds of this loop and over the regions, as the caller passes the same
      // `fetched` each time.
      fetched->fetchedBytes += result.fetchedBytes;
      switch (result.outcome) {
        case FetchOutcome::kComplete:
          break;
        case FetchOutcome::kCancelled:
          return Status::Cancelled();
        case FetchOutcome::kTooLarge:
          return Status::Failure(Status::Code::kTooLarge, Text("the ", " passed its size limit"));
        case FetchOutcome::kLocalFault:
          return Status::IoError(Text("the ", " file cannot be written"));
        case FetchOutcome::kUnavailable:
          *undelivered = true;
          // The caller drops this status when `*undelivered` is set and goes on to the next
          // region.
          return Status::Failure(Status::Code::kTransfer, Text("no region delivered the ", ""));
      }
      if (Verifies(result.digest)) return Keep(result, fetched);
      // Both files must go before another round: with the resume file still there, the next fetch
      // would adopt the same bad bytes again.
      DiscardPartialObject(fs_, target_);
      // A body continued from an earlier run may hold bytes of something else: fetch it whole once.
      if (result.resumedFrom > 0 && !fetched_whole_again) {
        Log("verify " + object_.name, "rejected", "a continued body does not verify: fetching it whole");
        // With the files discarded the second round starts at 0, so a first round resumed from
        // 3000 is followed by one with resumedFrom 0, whose failure is final.
        fetched_whole_again = true;
        continue;
      }
      const Status rejected = Status::Corruption("the signature does not verify");
      Log("verify " + object_.name, "rejected",
          rejected.message() + " with the configured public key " +
              PublicKeyFingerprint(settings_.publicKey) + " (the object was fetched whole, " +
              std::to_string(result.size) + " bytes)");
      // Kept with the ETag and the signature, so that StillRejected can stop a later fetch before
      // it downloads the body again.
      RememberRejected(source_, result.etag, signature_, environment_);
      return rejected;
    }
  }

 private:
  bool Verifies(const platform::Sha256Digest& digest) const {
    return VerifyPackageSignatureDigest(settings_.publicKey, digest, signature_.data(), signature_.size());
  }

  // For a delta, Text("the ", " file cannot be written") gives "the delta file cannot be written".
  std::string Text(const char* before, const char* after) const {
    return before + std::string(Noun(object_.kind)) + after;
  }

  void Log(const std::string& step, const std::string& outcome, const std::string& detail) const {
    LogFetchStep(environment_.log, step, outcome, source_.region, detail);
  }

  // Names the verified body and forgets how it was continued.
  Status Keep(const FetchResult& result, FetchedObject* fetched) {
    // The rename comes before the resume file is removed: if it fails, both files are still there,
    // and a later run can adopt the body instead of discarding it.
    if (!fs_.RenameFile(target_.partPath, path_).ok()) {
      const Status unnamed = Status::IoError(Text("the ", " file cannot be named"));
      Log("verify " + object_.name, "failed", unnamed.message());
      return unnamed;
    }
    fs_.RemoveFile(target_.resumePath);
    // Syncs the directory because the new name is an entry there, apart from the file's own
    // flushed bytes.
    fs_.SyncParentDirectory(path_);
    Log("verify " + object_.name, "ok", "");
    ForgetRejected(source_, environment_);
    fetched->path = path_;
    fetched->size = result.size;
    fetched->region = source_.region;
    return Status::Ok();
  }

  const DeploymentSettings& settings_;
  const VerifiedObject& object_;
  const FetchEnvironment& environment_;
  FileSystem& fs_;
  const ObjectSource& source_;
  const std::vector<uint8_t> signature_;
  const std::string path_;
  ObjectTarget target_;
};

}  // namespace

ObjectSource RegionSource(const DeploymentSettings& settings, const FetchEnvironment& environment,
                          Region region, const std::string& key) {
  ObjectSource source;
  source.options = StorageOptionsFor(settings, region);
  source.options.limits = environment.limits;
  source.options.env = environment.env;
  source.bucket = BucketFor(settings, region);
  source.key = key;
  source.region = RegionName(region);
  return source;
}

const char kFaultMessageEnglish[] = "File fault, please try again later.";
// "更新文件存在故障, 请稍后再试。" in GBK.
const char kFaultMessageChinese[] =
    "\xB8\xFC\xD0\xC2\xCE\xC4\xBC\xFE\xB4\xE6\xD4\xDA\xB9\xCA\xD5\xCF, "
    "\xC7\xEB\xC9\xD4\xBA\xF3\xD4\xD9\xCA\xD4\xA1\xA3";

// Any language other than kLanguageChinese gets the English text. The Chinese one is GBK bytes, so
// it must not be handled as UTF-8.
const char* FaultMessage(int32_t language) {
  return language == kLanguageChinese ? kFaultMessageChinese : kFaultMessageEnglish;
}

// Fills in only what the settings hold; RegionSource adds the limits and the environment. Any
// region but kChina takes the Hk values.
StorageOptions StorageOptionsFor(const DeploymentSettings& settings, Region region) {
  StorageOptions options;
  options.endpoint = region == Region::kChina ? settings.endpointCn : settings.endpointHk;
  options.accessKeyId = settings.accessKeyId;
  options.accessKeySecret = settings.accessKeySecret;
  // The settings hold only values they checked; anything else keeps the default provider.
  ParseStorageProvider(region == Region::kChina ? settings.providerCn : settings.providerHk,
                       &options.provider);
  options.region = region == Region::kChina ? settings.s3RegionCn : settings.s3RegionHk;
  return options;
}

// The reference points into `settings` and is good only as long as that lives.
const std::string& BucketFor(const DeploymentSettings& settings, Region region) {
  return region == Region::kChina ? settings.bucketCn : settings.bucketHk;
}

// A delta may be at most half the package's limit: with 10,000,000 announced, 10,000,010 / 2 =
// 5,000,005 bytes. Without a usable announced size the limit is not halved.
uint64_t DeltaSizeLimit(float announcedPackageSize) {
  const uint64_t packageLimit = PackageSizeLimit(announcedPackageSize);
  return announcedPackageSize > 0 ? packageLimit / 2 : packageLimit;
}

uint64_t PackageSizeLimit(float announcedSize) {
  const double announced = announcedSize;
  // Written as a negation so that NaN, which fails every comparison, lands here along with zero
  // and negative sizes.
  if (!(announced > 0) || announced >= static_cast<double>(kLargestPackage)) return kLargestPackage;
  // The offer carries the size rounded up to a thousandth of a mebibyte, turned into bytes with
  // a few 32-bit float steps of 2^-24 relative error each: a millionth covers them all.
  const double limit = std::floor(announced * (1.0 + std::ldexp(1.0, -20))) + 1;
  // Checked again because the margin can lift a size just under kLargestPackage over it. Below
  // that, 10,000,000 announced gives floor(10,000,009.5) + 1 = 10,000,010.
  return limit >= static_cast<double>(kLargestPackage) ? kLargestPackage : static_cast<uint64_t>(limit);
}

void LogFetchStep(UpdateLog* log, const std::string& step, const std::string& outcome,
                  const std::string& region, const std::string& detail, const platform::Status* status) {
  LogEntry entry;
  entry.step = step;
  entry.outcome = outcome;
  entry.region = region;
  entry.detail = detail;
  // Without a status the entry keeps its default HTTP status, error code and request id.
  if (status != nullptr) AddStatusToLogEntry(*status, &entry);
  LogStep(log, entry);
}

Status FetchVerifiedObject(const DeploymentSettings& settings, const VerifiedObject& object,
                           const FetchEnvironment& environment, FetchedObject* fetched) {
  const std::string noun = Noun(object.kind);
  // Runs before the key check, so it happens even when the fetch then ends for want of a public
  // key.
  RemoveOtherDownloadFiles(*environment.fs, environment.folder, object.kind, object.name, environment.log);
  if (settings.publicKey.empty()) {
    const Status unusable = Status::InvalidArgument("no public key configured: nothing is installed");
    LogFetchStep(environment.log, "fetch " + object.key, "failed", "", unusable.message());
    return unusable;
  }
  for (Region region : {object.region, OtherRegion(object.region)}) {
    const ObjectSource source = RegionSource(settings, environment, region, object.key);
    if (region != object.region) {
      LogFetchStep(environment.log, "fallback", "ok", source.region,
                   "the region of the installation's language did not deliver the " + noun);
    }
    std::vector<uint8_t> signature;
    // Only kUnavailable goes on to the other region, its `continue` acting on the loop around the
    // switch. A missing or malformed signature is an answer, and ends the fetch.
    switch (FetchSignature(source, environment, &signature)) {
      case SignatureOutcome::kFound:
        break;
      case SignatureOutcome::kCancelled:
        return Status::Cancelled();
      case SignatureOutcome::kMissing:
        return Status::NotFound("the " + noun + " has no signature");
      case SignatureOutcome::kRejected:
        return Status::Corruption("the " + noun + "'s signature object is no signature");
      case SignatureOutcome::kUnavailable:
        continue;
    }
    RegionFetch fetch(settings, object, environment, source, std::move(signature));
    // Needs this region's signature, so a complete file on disk is not accepted while no region
    // can supply one.
    if (fetch.TakeEarlierFile(fetched)) return Status::Ok();
    bool undelivered = false;
    const Status body = fetch.FetchBody(fetched, &undelivered);
    // An undelivered body's .part and .resume files stay, and the next region adopts them as the
    // key is the same. If the first stopped at byte 3000, the second is asked for "bytes=3000-"
    // with the stored ETag, if any, as If-Match; a 412 starts the body again from zero.
    if (!undelivered) return body;
  }
  // Reached only when both regions were unavailable, for the signature or for the body.
  const Status undelivered = Status::Failure(Status::Code::kTransfer, "no region delivered the " + noun);
  LogFetchStep(environment.log, "fetch " + object.key, "failed", "", undelivered.message());
  return undelivered;
}

// The file name comes from the version, while the key alone decides what is requested and which
// prefix is hashed.
Status FetchVerifiedPackage(const DeploymentSettings& settings, const PackageRequest& request,
                            const FetchEnvironment& environment, FetchedPackage* package) {
  VerifiedObject object;
  object.kind = DownloadKind::kPackage;
  object.key = request.key;
  object.name = PackageFileName(request.version);
  object.announcedSize = request.announcedSize;
  object.region = request.region;
  return FetchVerifiedObject(settings, object, environment, package);
}

}  // namespace qx
