#include "package/delta_install.h"

#include <memory>
#include <utility>

#include "package/delta_patch.h"
#include "package/executable_swap.h"

namespace qx {
namespace {

using platform::FileSystem;
using platform::WritableFile;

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
                                const platform::CancelSignal* cancel, UpdateLog* log, platform::Env& env) {
  InstallLog install_log(log, env);
  install_log.set_bytes(0);
  const std::string host = folder + kHostExecutableName;
  std::string temporary;
  std::unique_ptr<WritableFile> file;
  const platform::Status created = CreateNewExecutableFile(fs, folder, &file, &temporary);
  if (!created.ok()) {
    install_log.Write("failed", "the new executable cannot be created: " + created.message());
    return InstallOutcome::kFailed;
  }
  uint64_t written = 0;
  const DeltaError error = ApplyIntoFile(fs, deltaPath, host, std::move(file), cancel, &written);
  install_log.set_bytes(written);
  if (error != DeltaError::kNone) {
    fs.RemoveFile(temporary);
    const InstallOutcome outcome = OutcomeOf(error);
    install_log.Write(outcome == InstallOutcome::kCancelled ? "cancelled" : "failed", DeltaErrorText(error));
    return outcome;
  }
  if (cancel != nullptr && cancel->IsCancelled()) {
    fs.RemoveFile(temporary);
    install_log.Write("cancelled", "before the swap");
    return InstallOutcome::kCancelled;
  }
  std::string why;
  switch (SwapInNewExecutable(fs, folder, temporary, &why)) {
    case SwapOutcome::kFailed:
      install_log.Write("failed", "the new executable cannot be put in place: " + why);
      return InstallOutcome::kFailed;
    case SwapOutcome::kSwappedWithoutPrevious:
      install_log.Write("ok", "from the delta; the previous executable could not be kept as prev: " + why);
      return InstallOutcome::kInstalled;
    case SwapOutcome::kSwapped:
      break;
  }
  install_log.Write("ok", "from the delta");
  return InstallOutcome::kInstalled;
}

}  // namespace qx
