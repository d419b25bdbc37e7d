// The updater replacing its own executable with the signed "<PackageKey>.updater" of the
// release it has just installed. The new program is fetched like a package, staged beside the
// running one, run once with kSelfCheckArgument, and only when that passes renamed into place:
// the running executable first goes aside as "<name>.old" (a running image may be renamed, not
// replaced), then the new one takes its name, and a failed second rename puts the old one back.
// The old executable stays until the new one has completed a run, which removes it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "log/update_log.h"
#include "package/package_download.h"
#include "platform/fs.h"
#include "settings/deployment_settings.h"

namespace qx {

// The one command-line argument the updater knows: check that it can run here, and exit 0.
extern const char kSelfCheckArgument[];
// How long a self-check may take before it is killed and counts as failed.
constexpr uint32_t kSelfCheckMillis = 20000;
// No updater object is larger than this.
constexpr uint64_t kLargestUpdater = uint64_t{128} << 20;

// "<executable>.old": where the replaced updater waits for the new one's first complete run.
std::string ReplacedUpdaterPath(const std::string& executable);

// The build id of the program file at `path`: the first 12 hex digits of its SHA-256, or ""
// when it cannot be read.
std::string UpdaterBuildId(platform::FileSystem& fs, const std::string& path);

// A start that finds the updater executable missing (a run stopped between the two renames of
// its swap) and the replaced one beside it renames that one back. `executable` is the running
// program's path, either name.
void RestoreUpdaterExecutable(platform::FileSystem& fs, const std::string& executable, UpdateLog* log);

// After a complete run of the program at `executable`, whose build is `runningBuild`: the updater
// it replaced is of no more use. A replaced file of the running build itself is what this run's
// own swap left, and stays.
void RemoveReplacedUpdater(platform::FileSystem& fs, const std::string& executable,
                           const std::string& runningBuild, UpdateLog* log);

// Runs the program at `path` with kSelfCheckArgument and waits at most `millis` (then kills it).
// Ok when it exited 0; otherwise the status says how it failed.
platform::Status RunSelfCheck(const std::string& path, uint32_t millis);

// Branches of the swap.
enum class UpdaterSwapOutcome {
  kSwapped,  // the new program has the executable's name, the old one is "<name>.old"
  kFailed,   // the old program has its name again; the staged file is removed
};

// Moves the staged, checked program at `staged` into the place of `executable`, keeping the old
// one as ReplacedUpdaterPath(executable). `*why` says what failed.
UpdaterSwapOutcome SwapInUpdater(platform::FileSystem& fs, const std::string& executable,
                                 const std::string& staged, std::string* why);

// How the updater's own replacement runs: where the running program is and what checks a staged
// one (RunSelfCheck in a real run).
struct UpdaterReplacement {
  std::string executable;  // the running updater's own path
  std::function<platform::Status(const std::string& path)> selfCheck;
  // Held while the files are renamed, when given (see RemoveReplacedUpdater).
  std::mutex* swapLock = nullptr;
};

// What the updater step did, for the run.
enum class UpdaterOutcome {
  kNone,       // the release carries no updater
  kCurrent,    // it carries this very program
  kReplaced,   // the new program is in place
  kRefused,    // it is not installed: a bad signature, a failed self-check, or a swap that failed
  kCancelled,  // stopped; a partial download stays
};

// After the host update of `request` is in place: fetches "<request.key>.updater" through the
// verified fetch (a missing signature costs nothing more), compares it with the running
// executable, stages it beside it (exclusively, made runnable), checks it and swaps it in. Each
// step says in update.log what it did, and the swap names the builds before and after. Whatever
// happens, the executable's name holds a whole program.
UpdaterOutcome UpdateUpdater(const DeploymentSettings& settings, const PackageRequest& request,
                             const FetchEnvironment& environment, const UpdaterReplacement& replacement);

}  // namespace qx
