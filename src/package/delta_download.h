// Fetching the delta from the installed host executable to the offered version: its signature
// object first (none: there is no delta for this executable), then the delta streamed into a
// file beside the host executable, resumable like a package, verified, and applied once without
// writing anything to check that it yields the executable it names. Every failure leaves the
// full package to the caller, in the same run.
#pragma once

#include <cstdint>
#include <string>

#include "log/update_log.h"
#include "package/package_download.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "settings/deployment_settings.h"

namespace qx {

// Branches of the update rather than failures: without a delta the package is fetched instead.
enum class DeltaFetchOutcome {
  kReady,      // a verified delta that applies to the host executable waits on disk
  kNoDelta,    // the store holds no delta for this host executable
  kCancelled,  // stopped; a partial delta stays to be continued
  kFailed,     // anything else, said in update.log; nothing of the delta is kept but a partial body
};

using FetchedDelta = FetchedObject;

// The SHA-256 of the host executable in `folder`; false when there is none or it cannot be read.
bool HashHostExecutable(platform::FileSystem& fs, const std::string& folder, platform::Sha256Digest* digest);

// Fetches the delta "<request.key>.from-<hex of hostDigest>" into folder/"2.6.0.BIN.from-<hex>",
// as FetchVerifiedObject does (reusing what an earlier run left for the same key, verifying its
// signature), and checks that it applies to the host executable. Delta files of other versions or executables
// are removed first. A delta is never larger than the offered package.
DeltaFetchOutcome FetchVerifiedDelta(const DeploymentSettings& settings, const PackageRequest& request,
                                     const platform::Sha256Digest& hostDigest,
                                     const FetchEnvironment& environment, FetchedDelta* delta);

// "2.6.0.BIN.from-<hex>": the file a delta of `version` from `oldDigest` is downloaded into.
std::string DeltaFileName(const Version& version, const platform::Sha256Digest& oldDigest);

}  // namespace qx
