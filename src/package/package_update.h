// Fetching and installing an announced package, and the storage client's process-wide set-up.
#pragma once

#include "settings/deployment_settings.h"

namespace qx {

// Process-wide set-up of the object storage client; false when it fails.
bool InitializeStorageClient();
void TeardownStorageClient();

// Downloads the package that the run state announces and, when it arrives, installs it.
void DownloadAndInstallPackage(const DeploymentSettings& settings);

}  // namespace qx
