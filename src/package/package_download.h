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
#include "package/object_download.h"
#include "platform/cancel.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "settings/deployment_settings.h"
#include "settings/version.h"

namespace qx {

// The fault message of a failed fetch or a rejected package, by language (Chinese in GBK).
extern const char kFaultMessageEnglish[];
extern const char kFaultMessageChinese[];
const char* FaultMessage(bool chinese);

// No package is larger than this, whatever its offer says.
constexpr uint64_t kLargestPackage = (uint64_t{1} << 30) - 1;

// The storage options and bucket of a region: the mainland one for Chinese installations, the
// Hong Kong one for every other language.
StorageOptions StorageOptionsFor(const DeploymentSettings& settings, bool chinese);
const std::string& BucketFor(const DeploymentSettings& settings, bool chinese);

// The largest body that an offer of `announcedSize` bytes (as the session turns the offer's
// size field into a 32-bit float) can stand for; any size when nothing usable was announced.
// Never above kLargestPackage.
uint64_t PackageSizeLimit(float announcedSize);

// What is fetched and where it goes.
struct PackageRequest {
  std::string key;          // "qx/2/6.0.BIN"
  Version version;          // names the package file, "2.6.0.BIN"
  float announcedSize = 0;  // the offer's size
  bool chinese = false;     // picks the first region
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
};

// Where the object `key` is fetched from in a region (see StorageOptionsFor), with the
// environment's transfer limits and services; its region is "cn" or "hk" in the log.
ObjectSource RegionSource(const DeploymentSettings& settings, const FetchEnvironment& environment,
                          bool chinese, const std::string& key);

struct FetchedPackage {
  std::string path;  // the verified package file
  uint64_t size = 0;
  uint64_t fetchedBytes = 0;  // over the network in this run, signature objects left out
};

// Fetches the package of `request` into folder/"2.6.0.BIN" and verifies its signature, reusing a
// complete or partial file that an earlier run left for the same key (only the signature
// decides whether it is trusted). Package files of other versions are removed first. Ok when the
// verified package waits on disk; when cancelled a partial file stays to be continued; on any
// other failure (its message says which, as update.log does) nothing of this key is trusted.
platform::Status FetchVerifiedPackage(const DeploymentSettings& settings, const PackageRequest& request,
                                      const FetchEnvironment& environment, FetchedPackage* package);

// Steps shared by the package and the delta downloads.

// One line of update.log for a download step; `status` adds the service's answer.
void LogFetchStep(UpdateLog* log, const std::string& step, const std::string& outcome,
                  const std::string& region, const std::string& detail,
                  const platform::Status* status = nullptr);

// SHA-256 of `prefix` followed by the file at `path` (the signed message of a package or a
// delta on disk); false when it cannot be read.
bool HashSignedFile(platform::FileSystem& fs, const std::string& path, const std::string& prefix,
                    platform::Sha256Digest* digest, uint64_t* size);

// Whether a name is one of a download's files; `*base` receives the name of the object's file.
using DownloadFileMatcher = bool (*)(const std::string& name, std::string* base);

// Removes the download files in `folder` that `matches` recognises, except those of `keepName`,
// each with a log line naming it as `what`.
void RemoveDownloadFiles(platform::FileSystem& fs, const std::string& folder, const std::string& keepName,
                         DownloadFileMatcher matches, const char* what, UpdateLog* log);

// Removes package files ("M.m.b.BIN", with ".part" and ".resume") other than those of `keepName`.
void RemoveOtherPackageFiles(platform::FileSystem& fs, const std::string& folder,
                             const std::string& keepName);

}  // namespace qx
