#include "package/package_update.h"

#include "package/package_download.h"
#include "package/storage_client.h"

namespace qx {

bool InitializeStorageClient() { return InitializeStorage(); }

void TeardownStorageClient() { TeardownStorage(); }

void DownloadAndInstallPackage(const DeploymentSettings& settings) { DownloadPackage(settings); }

}  // namespace qx
