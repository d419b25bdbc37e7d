#include "package/package_update.h"

#include "package/package_download.h"
#include "package/package_install.h"
#include "package/storage_client.h"

namespace qx {

bool InitializeStorageClient() { return InitializeStorage(); }

void TeardownStorageClient() { TeardownStorage(); }

void DownloadAndInstallPackage(const DeploymentSettings& settings) {
  std::unique_ptr<PackageDownload> download = DownloadPackage(settings);
  if (download) InstallPackage(*platform::DefaultFileSystem(), "", settings, std::move(download));
}

}  // namespace qx
