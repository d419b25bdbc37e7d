#include "package/executable_swap.h"

#include "package/package_install.h"

namespace qx {
namespace {

using platform::FileSystem;
using platform::Status;

// Where the old executable's bytes wait between the swap and their rename to "prev"; the name is
// only ever made by a link or a rename, so nothing planted under it is written through.
std::string PendingPreviousPath(const std::string& folder) {
  return folder + kPreviousExecutableName + ".tmp";
}

// The new executable takes the file mode of the one it replaces (the executable bit on POSIX);
// without a host executable, that of the kept previous one; in a fresh installation it is made
// runnable.
Status CopyExecutableMode(FileSystem& fs, const std::string& host, const std::string& previous,
                          const std::string& path) {
  if (fs.FileExists(host)) return fs.CopyFileMode(host, path);
  if (fs.FileExists(previous)) return fs.CopyFileMode(previous, path);
  return fs.SetExecutableMode(path);
}

// A flushed copy of the host executable, ready to become "prev", under `pending` or, when
// something is in the way there, under a temporary name of its own. `*aside` receives the name.
Status CopyHostAside(FileSystem& fs, const std::string& host, const std::string& pending,
                     std::string* aside) {
  std::string temporary;
  Status status = platform::CopyToTemporaryFile(fs, host, pending, &temporary);
  if (!status.ok()) return status;
  *aside = fs.RenameFile(temporary, pending).ok() ? pending : temporary;
  return Status::Ok();
}

// Keeps the host executable's bytes under `pending` until they become "prev": a second name of
// the same file (the host executable is never written, only replaced by a rename, so the bytes
// under the link stay the old release's), or a flushed copy where the file system refuses links.
// Whatever an earlier, stopped run left under `pending` belongs to a release this swap replaces,
// so it goes first. `*aside` receives the name (empty without a host executable).
Status PutHostAside(FileSystem& fs, const std::string& host, const std::string& pending, std::string* aside) {
  aside->clear();
  if (!fs.FileExists(host)) return Status::Ok();
  if (fs.FileExists(pending)) fs.RemoveFile(pending);
  if (fs.LinkFile(host, pending).ok()) {
    *aside = pending;
    return Status::Ok();
  }
  return CopyHostAside(fs, host, pending, aside);
}

}  // namespace

Status CreateNewExecutableFile(FileSystem& fs, const std::string& folder,
                               std::unique_ptr<platform::WritableFile>* file, std::string* temporary) {
  return platform::CreateTemporaryFile(fs, folder + kHostExecutableName, file, temporary);
}

SwapOutcome SwapInNewExecutable(FileSystem& fs, const std::string& folder, const std::string& temporary,
                                std::string* why) {
  const std::string host = folder + kHostExecutableName;
  const std::string previous = folder + kPreviousExecutableName;
  std::string aside;
  Status status = CopyExecutableMode(fs, host, previous, temporary);
  if (status.ok()) status = PutHostAside(fs, host, PendingPreviousPath(folder), &aside);
  if (status.ok()) status = fs.RenameFile(temporary, host);
  if (!status.ok()) {
    fs.RemoveFile(temporary);
    if (!aside.empty()) fs.RemoveFile(aside);
    *why = status.message();
    return SwapOutcome::kFailed;
  }
  fs.SyncParentDirectory(host);
  if (aside.empty()) return SwapOutcome::kSwapped;
  status = fs.RenameFile(aside, previous);
  if (!status.ok()) {
    // The new executable is in place; "prev" still holds an older release.
    fs.RemoveFile(aside);
    *why = status.message();
    return SwapOutcome::kSwappedWithoutPrevious;
  }
  fs.SyncParentDirectory(previous);
  return SwapOutcome::kSwapped;
}

void FinishPendingPrevious(FileSystem& fs, const std::string& folder) {
  const std::string pending = PendingPreviousPath(folder);
  if (fs.FileExists(pending)) fs.RenameFile(pending, folder + kPreviousExecutableName);
}

}  // namespace qx
