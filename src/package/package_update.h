// Fetching and installing an announced package, and the storage client's process-wide set-up.
#pragma once

#include "package/package_download.h"
#include "settings/deployment_settings.h"

namespace qx {

// Process-wide set-up of the object storage client; false when it fails.
bool InitializeStorageClient();
void TeardownStorageClient();

enum class UpdateOutcome { kInstalled, kFailed, kCancelled };

// Downloads the package that the run state announces, verifies it and installs it. On success
// the settings record holds the offered version, UpdateState is -1, the status line shows the
// completion message and ExpectedPackageSize equals ReceivedBytes; the package file is gone. On
// failure the host executable is untouched, the status line shows the fault message and
// UpdateState stays 2. Cancelled: nothing changes but the download's files, kept to be continued.
UpdateOutcome DownloadAndInstallPackage(const DeploymentSettings& settings,
                                        const FetchEnvironment& environment = {});

// The first half of DownloadAndInstallPackage: fetches and verifies the announced package into
// `package`. On failure the status line shows the fault message; cancelled, the download's files
// stay to be continued.
PackageFetchOutcome FetchAnnouncedPackage(const DeploymentSettings& settings,
                                          const FetchEnvironment& environment, FetchedPackage* package);

// The second half of DownloadAndInstallPackage: installs the verified package file at
// `packagePath` (in environment.folder) and records the outcome as described there.
UpdateOutcome InstallVerifiedPackage(const std::string& packagePath, const FetchEnvironment& environment);

}  // namespace qx
