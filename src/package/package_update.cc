#include "package/package_update.h"

namespace qx {

bool InitializeStorageClient() { return true; }
void TeardownStorageClient() {}
void DownloadAndInstallPackage(const DeploymentSettings&) {}

}  // namespace qx
