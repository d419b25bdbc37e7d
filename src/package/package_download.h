// Fetching the announced package: its signature object first, then the package body streamed to
// a file beside the host executable and hashed as it arrives, resumable within a run and across
// runs, with the other region as a fallback. Only a package whose signature verifies is kept.
// The body goes to a file rather than memory so that a package of any size costs a few buffers,
// a broken transfer continues where it stopped (also at the next start), and the installation
// decodes the verified file in batches.
#pragma once

#include <cstdint>
#include <string>

#include "log/update_log.h"
#include "package/download_files.h"
#include "package/object_download.h"
#include "platform/cancel.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "settings/deployment_settings.h"
#include "settings/region.h"
#include "settings/version.h"
#include "state/updater_state.h"

namespace qx {

class HostDigestTask;

// The fault message of a failed fetch or a rejected package in the installation's language
// (Chinese in GBK for 2052, else English).
extern const char kFaultMessageEnglish[];
extern const char kFaultMessageChinese[];
const char* FaultMessage(int32_t language);

// No package is larger than this, whatever its offer says.
constexpr uint64_t kLargestPackage = (uint64_t{1} << 30) - 1;

// The storage options and bucket of a region.
StorageOptions StorageOptionsFor(const DeploymentSettings& settings, Region region);
const std::string& BucketFor(const DeploymentSettings& settings, Region region);

// The largest body that an offer of `announcedSize` bytes (as the session turns the offer's
// size field into a 32-bit float) can stand for; any size when nothing usable was announced.
// Never above kLargestPackage.
uint64_t PackageSizeLimit(float announcedSize);

// The largest delta worth fetching for a package announced at `announcedPackageSize`: half of it
// (a larger one saves little and, when it fails, nearly doubles the download); any size the
// package may have when none was announced.
uint64_t DeltaSizeLimit(float announcedPackageSize);

// What is fetched and where it goes.
struct PackageRequest {
  std::string key;                    // "qx/2/6.0.BIN"
  Version version;                    // names the package file, "2.6.0.BIN"
  float announcedSize = 0;            // the offer's size, as the session decoded it
  Region region = Region::kHongKong;  // asked first; the other one is the fallback
};

// How a fetch and an installation run: the installation folder, its file service, the retry
// policy, the transfer limits, the cancel signal, where the progress goes and the log.
struct FetchEnvironment {
  // The OS services of the transfers (HTTP, the clock of back-offs and timings); files go
  // through `fs`, which a test may replace on its own.
  platform::Env* env = &platform::DefaultEnv();
  platform::FileSystem* fs = platform::DefaultFileSystem();
  std::string folder;  // empty: the working directory; otherwise ending in a separator
  RetryPolicy retry;
  platform::HttpTransferLimits limits;
  const platform::CancelSignal* cancel = nullptr;
  FetchProgress progress;  // the body bytes on disk, as they change
  // The size of the object whose bytes `progress` counts, when it is not the offered package's
  // (a delta, as its answer states it; the offer's size again when the package follows).
  FetchProgress expectedSize;
  UpdateLog* log = nullptr;
  // Where objects whose signature failed are remembered across runs; none: nothing is.
  UpdaterStateFile* state = nullptr;
  // The host executable's SHA-256 when the run started it early (the announcement pause); else
  // it is computed when the delta's name needs it.
  HostDigestTask* hostDigest = nullptr;
};

// Where the object `key` is fetched from in a region (see StorageOptionsFor), with the
// environment's transfer limits and services; its region is "cn" or "hk" in the log.
ObjectSource RegionSource(const DeploymentSettings& settings, const FetchEnvironment& environment,
                          Region region, const std::string& key);

// A verified object (package or delta) on disk.
struct FetchedObject {
  std::string path;  // the verified file
  uint64_t size = 0;
  uint64_t fetchedBytes = 0;  // over the network in this run, signature objects left out
  std::string region;         // the region whose signature it verified against: "cn" or "hk"
};
using FetchedPackage = FetchedObject;

// Fetches the package of `request` into folder/"2.6.0.BIN" and verifies its signature, reusing a
// complete or partial file that an earlier run left for the same key (only the signature
// decides whether it is trusted). Package files of other versions are removed first. Ok when the
// verified package waits on disk; when cancelled a partial file stays to be continued; on any
// other failure (its message says which, as update.log does) nothing of this key is trusted.
platform::Status FetchVerifiedPackage(const DeploymentSettings& settings, const PackageRequest& request,
                                      const FetchEnvironment& environment, FetchedPackage* package);

// One signed object to fetch into the installation folder: the package, a delta or the updater.
struct VerifiedObject {
  DownloadKind kind = DownloadKind::kPackage;
  std::string key;          // the object key, also the signed name
  std::string name;         // its file in the folder
  float announcedSize = 0;  // bounds the body (see PackageSizeLimit)
  uint64_t sizeLimit = 0;   // when not 0, a tighter bound of the body's own
  Region region = Region::kHongKong;
};

// The fetch both downloads share: other files of the same kind are removed, then in the first
// region and, when it does not deliver, the other: the signature object; a complete file of an
// earlier run, trusted only when it verifies; else the body, continued where a run left it, and
// fetched whole once more when a continued body does not verify; the verified body named
// folder/name. Ok when the verified file waits on disk. NotFound: the object has no signature.
// Cancelled: a partial body stays to be continued. Every other failure says why, as update.log
// does, and leaves nothing of the object trusted.
platform::Status FetchVerifiedObject(const DeploymentSettings& settings, const VerifiedObject& object,
                                     const FetchEnvironment& environment, FetchedObject* fetched);

// One line of update.log for a download step; `status` adds the service's answer.
void LogFetchStep(UpdateLog* log, const std::string& step, const std::string& outcome,
                  const std::string& region, const std::string& detail,
                  const platform::Status* status = nullptr);

}  // namespace qx
