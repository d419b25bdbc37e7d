#include "package/updater_update.h"

#include <cstring>

#include "delta/format.h"
#include "package/object_download.h"
#include "package/package_install.h"
#include "platform/process.h"

namespace qx {
namespace {

using platform::FileSystem;
using platform::Status;

constexpr const char kReplacedSuffix[] = ".old";
constexpr size_t kBuildIdDigits = 12;

void LogUpdater(UpdateLog* log, const char* outcome, const std::string& detail) {
  LogStep(log, StepNote("updater", outcome, detail));
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The executable's own name, whichever of its two names `path` is.
std::string ExecutableNameOf(const std::string& path) {
  return EndsWith(path, kReplacedSuffix) ? path.substr(0, path.size() - std::strlen(kReplacedSuffix)) : path;
}

bool HashProgram(FileSystem& fs, const std::string& path, platform::Sha256Digest* digest) {
  platform::Sha256Hasher hasher;
  uint64_t size = 0;
  if (!HashFileInto(fs, path, kLargestDeltaExecutable, &hasher, &size)) return false;
  *digest = hasher.Finish();
  return true;
}

std::string BuildIdOfDigest(const platform::Sha256Digest& digest) {
  return DigestHex(digest).substr(0, kBuildIdDigits);
}

VerifiedObject UpdaterObject(const PackageRequest& request) {
  VerifiedObject object;
  object.kind = DownloadKind::kUpdater;
  object.key = request.key + kUpdaterSuffix;
  object.name = UpdaterFileName(PackageFileName(request.version));
  object.sizeLimit = kLargestUpdater;
  object.region = request.region;
  return object;
}

// Copies the verified download beside the running executable under a fresh name, exclusively,
// and makes it runnable.
Status StageUpdater(FileSystem& fs, const std::string& fetched, const std::string& executable,
                    std::string* staged) {
  Status status = platform::CopyToTemporaryFile(fs, fetched, executable, staged);
  if (!status.ok()) return status;
  status = fs.SetExecutableMode(*staged);
  if (!status.ok()) fs.RemoveFile(*staged);
  return status;
}

// Checks and swaps in the staged program; the staged file is gone afterwards either way.
UpdaterOutcome CheckAndSwap(FileSystem& fs, const UpdaterReplacement& replacement, const std::string& staged,
                            const std::string& builds, UpdateLog* log) {
  const Status checked = replacement.selfCheck(staged);
  if (!checked.ok()) {
    fs.RemoveFile(staged);
    LogUpdater(log, "refused",
               "the new updater failed its self-check (" + checked.message() + "): " + builds);
    return UpdaterOutcome::kRefused;
  }
  LogUpdater(log, "checked", "the new updater passed its self-check");
  std::string why;
  std::unique_lock<std::mutex> hold;
  if (replacement.swapLock != nullptr) hold = std::unique_lock<std::mutex>(*replacement.swapLock);
  if (SwapInUpdater(fs, replacement.executable, staged, &why) != UpdaterSwapOutcome::kSwapped) {
    LogUpdater(log, "failed", "the new updater cannot be put in place (" + why + "): the old one stays");
    return UpdaterOutcome::kRefused;
  }
  LogUpdater(log, "replaced", builds + "; the old one is kept until the new one has run");
  return UpdaterOutcome::kReplaced;
}

// What the verified updater download at `fetched` leads to; the download is gone afterwards.
UpdaterOutcome InstallFetchedUpdater(FileSystem& fs, const UpdaterReplacement& replacement,
                                     const std::string& fetched, UpdateLog* log) {
  platform::Sha256Digest running{}, offered{};
  if (!HashProgram(fs, fetched, &offered) || !HashProgram(fs, replacement.executable, &running)) {
    fs.RemoveFile(fetched);
    LogUpdater(log, "failed", "the updater files cannot be read");
    return UpdaterOutcome::kRefused;
  }
  const std::string builds = "build " + BuildIdOfDigest(running) + " -> " + BuildIdOfDigest(offered);
  if (running == offered) {
    fs.RemoveFile(fetched);
    LogUpdater(log, "current", "the release's updater is this one, build " + BuildIdOfDigest(running));
    return UpdaterOutcome::kCurrent;
  }
  std::string staged;
  const Status status = StageUpdater(fs, fetched, replacement.executable, &staged);
  fs.RemoveFile(fetched);
  if (!status.ok()) {
    LogUpdater(log, "failed",
               "the new updater cannot be written beside the running one: " + status.message());
    return UpdaterOutcome::kRefused;
  }
  return CheckAndSwap(fs, replacement, staged, builds, log);
}

}  // namespace

const char kSelfCheckArgument[] = "--self-check";

std::string ReplacedUpdaterPath(const std::string& executable) {
  return ExecutableNameOf(executable) + kReplacedSuffix;
}

std::string UpdaterBuildId(FileSystem& fs, const std::string& path) {
  platform::Sha256Digest digest{};
  return HashProgram(fs, path, &digest) ? BuildIdOfDigest(digest) : std::string();
}

void RestoreUpdaterExecutable(FileSystem& fs, const std::string& executable, UpdateLog* log) {
  const std::string name = ExecutableNameOf(executable);
  const std::string replaced = ReplacedUpdaterPath(executable);
  if (fs.FileExists(name) || !fs.FileExists(replaced)) return;
  if (fs.RenameFile(replaced, name).ok()) {
    fs.SyncParentDirectory(name);
    LogUpdater(log, "restored", "a stopped swap left no updater executable: the replaced one is back");
  } else {
    LogUpdater(log, "failed",
               "a stopped swap left no updater executable, and the replaced one cannot be renamed back");
  }
}

void RemoveReplacedUpdater(FileSystem& fs, const std::string& executable, const std::string& runningBuild,
                           UpdateLog* log) {
  // Only the program under the executable's own name has proven itself by running.
  if (executable != ExecutableNameOf(executable)) return;
  const std::string replaced = ReplacedUpdaterPath(executable);
  if (!fs.FileExists(replaced) || !fs.FileExists(executable)) return;
  if (UpdaterBuildId(fs, replaced) == runningBuild) return;
  if (fs.RemoveFile(replaced).ok())
    LogUpdater(log, "cleaned", "the replaced updater was removed after a complete run");
}

Status RunSelfCheck(const std::string& path, uint32_t millis) {
  std::unique_ptr<platform::ChildProcess> child =
      platform::StartProgramWithArgument(path, kSelfCheckArgument);
  if (child == nullptr) return Status::IoError("it cannot be started");
  int code = 0;
  if (!child->WaitAtMost(millis, &code)) {
    child->Kill();
    child->Wait();
    return Status::Failure(Status::Code::kTimeout,
                           "it did not end within " + std::to_string(millis / 1000) + " s and was stopped");
  }
  if (code != 0) return Status::Corruption("it exited with " + std::to_string(code));
  return Status::Ok();
}

UpdaterSwapOutcome SwapInUpdater(FileSystem& fs, const std::string& executable, const std::string& staged,
                                 std::string* why) {
  const std::string replaced = ReplacedUpdaterPath(executable);
  // Where the system lets a rename replace a running program (POSIX), the old program first gets
  // its second name by a link and the new one then takes the name in one rename: the name is
  // never empty. Should that rename still be refused, the link is taken back. Windows refuses to
  // replace a running image (or remove a name of it): there the running program is renamed aside
  // before the new one takes its name.
  if (platform::RenameReplacesRunningPrograms() && fs.LinkFile(executable, replaced).ok()) {
    if (fs.RenameFile(staged, executable).ok()) {
      fs.SyncParentDirectory(executable);
      return UpdaterSwapOutcome::kSwapped;
    }
    fs.RemoveFile(replaced);
  }
  Status status = fs.RenameFile(executable, replaced);
  if (!status.ok()) {
    fs.RemoveFile(staged);
    *why = "the running updater cannot be renamed aside: " + status.message();
    return UpdaterSwapOutcome::kFailed;
  }
  status = fs.RenameFile(staged, executable);
  if (!status.ok()) {
    const Status restored = fs.RenameFile(replaced, executable);
    fs.RemoveFile(staged);
    *why = "the new updater cannot take its name: " + status.message() +
           (restored.ok() ? "" : "; the old one stays as " + replaced + " for the next start");
    fs.SyncParentDirectory(executable);
    return UpdaterSwapOutcome::kFailed;
  }
  fs.SyncParentDirectory(executable);
  return UpdaterSwapOutcome::kSwapped;
}

UpdaterOutcome UpdateUpdater(const DeploymentSettings& settings, const PackageRequest& request,
                             const FetchEnvironment& environment, const UpdaterReplacement& replacement) {
  UpdateLog* log = environment.log;
  if (replacement.executable.empty() || replacement.executable != ExecutableNameOf(replacement.executable)) {
    LogUpdater(log, "skipped", "the running updater is not under its own name");
    return UpdaterOutcome::kRefused;
  }
  const VerifiedObject object = UpdaterObject(request);
  FetchedObject fetched;
  const Status status = FetchVerifiedObject(settings, object, environment, &fetched);
  if (status.IsNotFound()) {
    LogUpdater(log, "none", "the release carries no updater");
    return UpdaterOutcome::kNone;
  }
  if (status.IsCancelled()) return UpdaterOutcome::kCancelled;
  if (!status.ok()) {
    RemoveOtherDownloadFiles(*environment.fs, environment.folder, DownloadKind::kUpdater, "", log);
    LogUpdater(log, "refused", "the release's updater was not fetched: " + status.message());
    return UpdaterOutcome::kRefused;
  }
  return InstallFetchedUpdater(*environment.fs, replacement, fetched.path, log);
}

}  // namespace qx
