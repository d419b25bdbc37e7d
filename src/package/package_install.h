// Installing a downloaded package: check its signature, decode it beside the host executable
// and swap the new executable in only when it is complete.
#pragma once

#include <memory>
#include <string>

#include "package/package_download.h"
#include "platform/fs.h"
#include "run/run_state.h"
#include "settings/deployment_settings.h"

namespace qx {

extern const char kCompletionMessageEnglish[];
extern const char kCompletionMessageChinese[];

constexpr const char* kHostExecutableName = "Quarrytone.exe";
constexpr const char* kPreviousExecutableName = "prev";

// "major.minor.build.BIN", the name of the package file of a version.
std::string PackageFileName(const Version& version);

// Installs `download` into `folder` (empty: the working directory; otherwise a path ending in
// a separator). The package must carry a valid signature of the announced key under the
// configured public key. On success the old executable is kept as "prev", the new one is in
// place, the settings record holds the offered version, UpdateState is -1, the status line
// shows the completion message and ExpectedPackageSize equals ReceivedBytes. On any failure
// the host executable is untouched, no temporary file is left, the status line shows the
// fault message and UpdateState stays 2. The download's memory is released in both cases.
bool InstallPackage(platform::FileSystem& fs, const std::string& folder, const DeploymentSettings& settings,
                    std::unique_ptr<PackageDownload> download);

// InstallPackage after its signature check, for a package already known to be genuine; the
// fuzz target drives the installer through it with arbitrary packages.
bool InstallVerifiedPackage(platform::FileSystem& fs, const std::string& folder,
                            std::unique_ptr<PackageDownload> download);

}  // namespace qx
