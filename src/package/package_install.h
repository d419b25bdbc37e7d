// Installing a verified package file: decode it beside the host executable, in parallel and in
// order, and swap the new executable in only when it is complete, keeping the old one as "prev".
#pragma once

#include <string>

#include "log/update_log.h"
#include "platform/cancel.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "settings/version.h"

namespace qx {

constexpr const char* kHostExecutableName = "Quarrytone.exe";
constexpr const char* kPreviousExecutableName = "prev";

// "major.minor.build.BIN", the name of the package file of a version.
std::string PackageFileName(const Version& version);

// Branches of the installation rather than failures: a bad package is removed, a failed write
// keeps it, a package already in place changes nothing.
enum class InstallOutcome {
  kInstalled,       // the new executable is in place, the old one is "prev"
  kAlreadyInPlace,  // the host executable already is the package's output; "prev" kept as it was
  kBadPackage,      // a block does not decode (or the package is empty); nothing changed
  kFailed,          // nothing changed (a full disk, a refused rename)
  kCancelled,       // stopped before the swap; nothing changed
};

const char* InstallOutcomeName(InstallOutcome outcome);

class InstallLog;

// The last step of an installation from a package or a delta: unless `cancel` is set (then the
// flushed new executable at `temporary` is removed), it takes the host executable's place
// (SwapInNewExecutable) and `log` says how. `source`, when not empty, opens the detail of the ok
// line ("from the delta").
InstallOutcome PutNewExecutableInPlace(platform::FileSystem& fs, const std::string& folder,
                                       const std::string& temporary, const platform::CancelSignal* cancel,
                                       const InstallLog& log, const std::string& source);

// Installs the package file at `packagePath` into `folder` (empty: the working directory;
// otherwise a path ending in a separator). The package must already be verified. Blocks are
// decoded on all cores and written in order into a temporary executable; only then does the old
// executable get a second name "prev.tmp" (a hard link, else a copy), the new one is renamed
// over the host executable and "prev.tmp" renamed to "prev", so a failed swap leaves both as
// they were. An output identical to the
// host executable (a run stopped after its swap) changes nothing but finishes a pending "prev".
// The package file is left to the caller. `cancel` is honoured between batches of blocks; the log
// line is timed on `env`'s clock.
InstallOutcome InstallPackageFile(platform::FileSystem& fs, const std::string& folder,
                                  const std::string& packagePath,
                                  const platform::CancelSignal* cancel = nullptr, UpdateLog* log = nullptr,
                                  platform::Env& env = platform::DefaultEnv());

}  // namespace qx
