// Fetching and installing an offered package, and the storage client's process-wide set-up. The
// run hands in what it was offered and where, and gets an outcome back; the texts it then shows
// are FaultMessage and CompletionMessage.
#pragma once

#include "package/package_download.h"
#include "settings/deployment_settings.h"

namespace qx {

// Process-wide set-up of the object storage client; false when it fails.
bool InitializeStorageClient();
void TeardownStorageClient();

extern const char kCompletionMessageEnglish[];
extern const char kCompletionMessageChinese[];
const char* CompletionMessage(bool chinese);

enum class UpdateOutcome { kInstalled, kFailed, kCancelled };

// Fetches and verifies the package of `request` (see FetchVerifiedPackage), logging the offer.
PackageFetchOutcome FetchOfferedPackage(const DeploymentSettings& settings, const PackageRequest& request,
                                        const FetchEnvironment& environment, FetchedPackage* package);

// Installs the verified package file at `packagePath` (in environment.folder). Installed: the new
// executable is in place (or already was) and the package file is gone. Failed: the host
// executable is untouched; a package that does not decode is removed, one that could not be
// written (a full disk) stays for the next start. Cancelled: nothing changed, the package stays.
UpdateOutcome InstallVerifiedPackage(const std::string& packagePath, const FetchEnvironment& environment);

// Both, one after the other.
UpdateOutcome DownloadAndInstallPackage(const DeploymentSettings& settings, const PackageRequest& request,
                                        const FetchEnvironment& environment);

}  // namespace qx
