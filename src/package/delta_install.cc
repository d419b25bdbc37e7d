#include "package/delta_install.h"

#include <memory>
#include <utility>

#include "delta/patch.h"
#include "package/executable_swap.h"

namespace qx {
namespace {

using platform::FileSystem;
using platform::Status;
using platform::WritableFile;

// A delta that cannot be read or written through fails like a full disk; any other failure means
// the delta is of no use for this host executable.
InstallOutcome OutcomeOf(const Status& applied) {
  switch (applied.code()) {
    case Status::Code::kOk:
      return InstallOutcome::kInstalled;
    case Status::Code::kCancelled:
      return InstallOutcome::kCancelled;
    case Status::Code::kIoError:
      return InstallOutcome::kFailed;
    default:
      return InstallOutcome::kBadPackage;
  }
}

// Applies the delta into `file` (the new executable), flushed and closed; the file is left for
// the caller to remove on failure.
Status ApplyIntoFile(FileSystem& fs, const std::string& deltaPath, const std::string& host,
                     std::unique_ptr<WritableFile> file, const platform::CancelSignal* cancel,
                     uint64_t* written) {
  *written = 0;
  FileBytes delta, old;
  Status opened = OpenDeltaFiles(fs, deltaPath, host, &delta, &old);
  if (!opened.ok()) {
    file->Close();
    return opened;
  }
  Status applied = ApplyDelta(
      delta, old, nullptr,
      [&file, written](const uint8_t* data, size_t size) {
        *written += size;
        return file->Append(data, size).ok();
      },
      cancel);
  const bool flushed = applied.ok() ? file->Sync().ok() : true;
  const bool closed = file->Close().ok();
  if (applied.ok() && !(flushed && closed)) return Status::IoError("the new executable cannot be written");
  return applied;
}

}  // namespace

InstallOutcome InstallDeltaFile(FileSystem& fs, const std::string& folder, const std::string& deltaPath,
                                const platform::CancelSignal* cancel, UpdateLog* log, platform::Env& env) {
  InstallLog install_log(log, env);
  install_log.set_bytes(0);
  const std::string host = folder + kHostExecutableName;
  std::string temporary;
  std::unique_ptr<WritableFile> file;
  const Status created = CreateNewExecutableFile(fs, folder, &file, &temporary);
  if (!created.ok()) {
    install_log.Write("failed", "the new executable cannot be created: " + created.message());
    return InstallOutcome::kFailed;
  }
  uint64_t written = 0;
  const Status applied = ApplyIntoFile(fs, deltaPath, host, std::move(file), cancel, &written);
  install_log.set_bytes(written);
  if (!applied.ok()) {
    fs.RemoveFile(temporary);
    install_log.Write(applied.IsCancelled() ? "cancelled" : "failed", applied.message());
    return OutcomeOf(applied);
  }
  return PutNewExecutableInPlace(fs, folder, temporary, cancel, install_log, "from the delta");
}

}  // namespace qx
