#include "package/executable_swap.h"

#include "package/package_install.h"

namespace qx {
namespace {

using platform::FileSystem;
using platform::Status;

// The new executable takes the file mode of the one it replaces (the executable bit on POSIX);
// without a host executable, that of the kept previous one.
bool CopyExecutableMode(FileSystem& fs, const std::string& host, const std::string& previous,
                        const std::string& path) {
  if (fs.FileExists(host)) return fs.CopyFileMode(host, path).ok();
  if (fs.FileExists(previous)) return fs.CopyFileMode(previous, path).ok();
  return true;
}

// A copy of the host executable under a temporary name, flushed, ready to become "prev". False
// when a host executable exists but cannot be copied; `*copied` tells whether there was one.
bool CopyHostAside(FileSystem& fs, const std::string& host, const std::string& aside, bool* copied) {
  *copied = false;
  if (!fs.FileExists(host)) return true;
  Status status = platform::CopyFileAtomically(fs, host, aside);
  if (!status.ok()) return false;
  fs.CopyFileMode(host, aside);  // a convenience for a manual roll-back only
  *copied = true;
  return true;
}

}  // namespace

SwapOutcome SwapInNewExecutable(FileSystem& fs, const std::string& folder, const std::string& temporary) {
  const std::string host = folder + kHostExecutableName;
  const std::string previous = folder + kPreviousExecutableName;
  const std::string previous_aside = platform::TemporaryFileFor(previous);
  bool host_copied = false;
  if (!CopyExecutableMode(fs, host, previous, temporary) ||
      !CopyHostAside(fs, host, previous_aside, &host_copied) || !fs.RenameFile(temporary, host).ok()) {
    fs.RemoveFile(temporary);
    fs.RemoveFile(previous_aside);
    return SwapOutcome::kFailed;
  }
  fs.SyncParentDirectory(host);
  if (host_copied && !fs.RenameFile(previous_aside, previous).ok()) {
    // The new executable is in place; "prev" still holds an older release.
    fs.RemoveFile(previous_aside);
    return SwapOutcome::kSwappedWithoutPrevious;
  }
  fs.SyncParentDirectory(previous);
  return SwapOutcome::kSwapped;
}

}  // namespace qx
