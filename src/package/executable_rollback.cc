#include "package/executable_rollback.h"

#include "package/package_install.h"

namespace qx {
namespace {

using platform::FileSystem;
using platform::Status;

// Replaces `to` with a flushed copy of `from` in one rename; nothing is left on failure.
Status ReplaceWithCopy(FileSystem& fs, const std::string& from, const std::string& to,
                       const std::string& mode) {
  std::string temporary;
  Status status = platform::CopyToTemporaryFile(fs, from, to, &temporary);
  if (!status.ok()) return status;
  if (!mode.empty()) status = fs.CopyFileMode(mode, temporary);
  if (status.ok()) status = fs.RenameFile(temporary, to);
  if (!status.ok()) {
    fs.RemoveFile(temporary);
    return status;
  }
  return fs.SyncParentDirectory(to);
}

}  // namespace

Status SwapBackPrevious(FileSystem& fs, const std::string& folder) {
  const std::string host = folder + kHostExecutableName;
  const std::string previous = folder + kPreviousExecutableName;
  if (!fs.FileExists(previous)) return Status::NotFound("no previous executable to restore");
  if (fs.FileExists(host)) {
    Status kept = ReplaceWithCopy(fs, host, folder + kCrashedExecutableName, "");
    if (!kept.ok()) return kept;
  }
  return ReplaceWithCopy(fs, previous, host, fs.FileExists(host) ? host : "");
}

void RemoveCrashedExecutable(FileSystem& fs, const std::string& folder) {
  fs.RemoveFile(folder + kCrashedExecutableName);
}

}  // namespace qx
