// Putting a complete new executable in place of the host executable, keeping the old one as
// "prev": the step that every installation (from a package or from a delta) ends with.
#pragma once

#include <memory>
#include <string>

#include "log/update_log.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace qx {

// Creates the file a new executable is written into: beside the host executable in `folder`,
// under a unique name, exclusively (nothing planted there is written through).
platform::Status CreateNewExecutableFile(platform::FileSystem& fs, const std::string& folder,
                                         std::unique_ptr<platform::WritableFile>* file,
                                         std::string* temporary);

// Branches of the swap rather than failures: a swap without "prev" still installed.
enum class SwapOutcome {
  kSwapped,                 // the new executable is in place, the old one is "prev"
  kSwappedWithoutPrevious,  // the new executable is in place; "prev" still holds an older release
  kFailed,                  // nothing changed; the temporary file is removed
};

// Moves the flushed new executable at `temporary` (beside the host executable in `folder`) into
// place: the new file takes the host's file mode (a fresh installation's is made runnable), the
// old executable gets a second name "prev.tmp" (a hard link; a flushed copy where links are
// refused), the new one is renamed over the host executable and "prev.tmp" renamed to "prev",
// so the host executable exists at every moment and a failed swap leaves both as they were.
// `*why` says what failed, for the log.
SwapOutcome SwapInNewExecutable(platform::FileSystem& fs, const std::string& folder,
                                const std::string& temporary, std::string* why);

// One line per installation: its outcome, the bytes of the new executable and the seconds taken
// on `env`'s clock.
class InstallLog {
 public:
  InstallLog(UpdateLog* log, platform::Env& env) : log_(log), env_(env), start_(env.NowNanos()) {}
  void set_bytes(uint64_t bytes) { bytes_ = static_cast<int64_t>(bytes); }
  void Write(const char* outcome, const std::string& detail) const {
    LogEntry entry;
    entry.step = "install";
    entry.outcome = outcome;
    entry.detail = detail;
    entry.bytes = bytes_;
    entry.seconds = static_cast<double>(env_.NowNanos() - start_) / 1e9;
    LogStep(log_, entry);
  }

 private:
  UpdateLog* log_;
  platform::Env& env_;
  int64_t start_;
  int64_t bytes_ = -1;
};

// A run stopped right after its swap left the old executable as "prev.tmp": it becomes "prev"
// now, as that run would have made it.
void FinishPendingPrevious(platform::FileSystem& fs, const std::string& folder);

}  // namespace qx
