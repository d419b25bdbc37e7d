// Fetching and installing an offered package, and the storage client's process-wide set-up. The
// run hands in what it was offered and where, and gets an outcome back; the texts it then shows
// are FaultMessage and CompletionMessage.
#pragma once

#include "package/delta_download.h"
#include "package/package_download.h"
#include "settings/deployment_settings.h"

namespace qx {

// Process-wide set-up of the object storage client; false when it fails.
bool InitializeStorageClient();
void TeardownStorageClient();

extern const char kCompletionMessageEnglish[];
extern const char kCompletionMessageChinese[];
const char* CompletionMessage(int32_t language);

// Installs the verified package file at `packagePath` (in environment.folder). Ok: the new
// executable is in place (or already was) and the package file, like every download file, is gone. Cancelled:
// nothing changed, the package stays. Any other failure leaves the host executable untouched: a package that
// does not decode (kCorruption) is removed, one that could not be written (kIoError: a full disk) stays for
// the next start.
platform::Status InstallVerifiedPackage(const std::string& packagePath, const FetchEnvironment& environment);

// What the fetch of an update left on disk: a verified delta that applies to the host
// executable, or else a verified package.
struct FetchedUpdate {
  bool fromDelta = false;
  FetchedDelta delta;
  FetchedPackage package;
};

// Fetches the offered version the cheapest way: when no package file is already on disk, the
// delta from the host executable (by its SHA-256), and when there is none or anything on its way
// fails (said in update.log), the full package, in the same call.
platform::Status FetchOfferedUpdate(const DeploymentSettings& settings, const PackageRequest& request,
                                    const FetchEnvironment& environment, FetchedUpdate* update);

// Installs what FetchOfferedUpdate fetched, with the outcomes of InstallVerifiedPackage; the
// delta file, like the package file, goes once it is installed or found useless, and once the
// update is installed every other download file goes too.
platform::Status InstallFetchedUpdate(const FetchedUpdate& update, const FetchEnvironment& environment);

}  // namespace qx
