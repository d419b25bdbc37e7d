// Installing from a verified delta: applied to the host executable into the temporary
// executable, the result checked against the SHA-256 the delta carries, then swapped in as a
// package installation is (the old executable kept as "prev").
#pragma once

#include <string>

#include "log/update_log.h"
#include "package/package_install.h"
#include "platform/cancel.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace qx {

// Installs the delta file at `deltaPath` into `folder` (empty: the working directory; otherwise
// ending in a separator). kBadPackage when the delta does not apply to the host executable or
// yields another executable than it names; kFailed when the new executable cannot be written or
// put in place; in both cases the host executable is untouched and no temporary file is left.
// The delta file is left to the caller. `cancel` is honoured until the swap begins; the log line
// is timed on `env`'s clock.
InstallOutcome InstallDeltaFile(platform::FileSystem& fs, const std::string& folder,
                                const std::string& deltaPath, const platform::CancelSignal* cancel = nullptr,
                                UpdateLog* log = nullptr, platform::Env& env = platform::DefaultEnv());

}  // namespace qx
