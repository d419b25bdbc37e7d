#include "package/delta_install.h"

#include <memory>
#include <utility>

#include "package/delta_patch.h"
#include "package/executable_swap.h"
#include "platform/clock.h"

namespace qx {
namespace {

using platform::FileSystem;
using platform::WritableFile;

void LogInstall(UpdateLog* log, const char* outcome, const std::string& detail, int64_t bytes,
                int64_t startNanos) {
  LogEntry entry;
  entry.step = "install";
  entry.outcome = outcome;
  entry.detail = detail;
  entry.bytes = bytes;
  entry.seconds = static_cast<double>(platform::MonotonicNanos() - startNanos) / 1e9;
  LogStep(log, entry);
}

InstallOutcome OutcomeOf(DeltaError error) {
  switch (error) {
    case DeltaError::kNone:
      return InstallOutcome::kInstalled;
    case DeltaError::kCancelled:
      return InstallOutcome::kCancelled;
    case DeltaError::kReadFailed:
    case DeltaError::kSinkRefused:
      return InstallOutcome::kFailed;
    default:
      return InstallOutcome::kBadPackage;
  }
}

// Applies the delta into `file` (the new executable), flushed and closed; the file is left for
// the caller to remove on failure.
DeltaError ApplyIntoFile(FileSystem& fs, const std::string& deltaPath, const std::string& host,
                         std::unique_ptr<WritableFile> file, const platform::CancelSignal* cancel,
                         uint64_t* written) {
  *written = 0;
  FileBytes delta, old;
  if (!delta.Open(fs, deltaPath) || !old.Open(fs, host)) {
    file->Close();
    return DeltaError::kReadFailed;
  }
  DeltaError error = ApplyDelta(delta, old, nullptr,
                                [&file, written](const uint8_t* data, size_t size) {
                                  *written += size;
                                  return file->Append(data, size).ok();
                                },
                                cancel);
  const bool flushed = error == DeltaError::kNone ? file->Sync().ok() : true;
  const bool closed = file->Close().ok();
  if (error == DeltaError::kNone && !(flushed && closed)) error = DeltaError::kSinkRefused;
  return error;
}

}  // namespace

InstallOutcome InstallDeltaFile(FileSystem& fs, const std::string& folder, const std::string& deltaPath,
                                const platform::CancelSignal* cancel, UpdateLog* log) {
  const int64_t start = platform::MonotonicNanos();
  const std::string host = folder + kHostExecutableName;
  std::string temporary;
  std::unique_ptr<WritableFile> file;
  const platform::Status created = CreateNewExecutableFile(fs, folder, &file, &temporary);
  if (!created.ok()) {
    LogInstall(log, "failed", "the new executable cannot be created: " + created.message(), 0, start);
    return InstallOutcome::kFailed;
  }
  uint64_t written = 0;
  const DeltaError error = ApplyIntoFile(fs, deltaPath, host, std::move(file), cancel, &written);
  const auto bytes = static_cast<int64_t>(written);
  if (error != DeltaError::kNone) {
    fs.RemoveFile(temporary);
    const InstallOutcome outcome = OutcomeOf(error);
    LogInstall(log, outcome == InstallOutcome::kCancelled ? "cancelled" : "failed", DeltaErrorText(error), bytes,
               start);
    return outcome;
  }
  if (cancel != nullptr && cancel->IsCancelled()) {
    fs.RemoveFile(temporary);
    LogInstall(log, "cancelled", "before the swap", bytes, start);
    return InstallOutcome::kCancelled;
  }
  std::string why;
  switch (SwapInNewExecutable(fs, folder, temporary, &why)) {
    case SwapOutcome::kFailed:
      LogInstall(log, "failed", "the new executable cannot be put in place: " + why, bytes, start);
      return InstallOutcome::kFailed;
    case SwapOutcome::kSwappedWithoutPrevious:
      LogInstall(log, "ok", "from the delta; the previous executable could not be kept as prev: " + why, bytes,
                 start);
      return InstallOutcome::kInstalled;
    case SwapOutcome::kSwapped:
      break;
  }
  LogInstall(log, "ok", "from the delta", bytes, start);
  return InstallOutcome::kInstalled;
}

}  // namespace qx
