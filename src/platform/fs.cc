#include "platform/fs.h"

namespace qx::platform {

std::string TemporaryFileFor(const std::string& path) { return path + ".tmp"; }

Status WriteFileAtomically(FileSystem& fs, const std::string& path, const void* data, size_t size) {
  const std::string temporary = TemporaryFileFor(path);
  std::unique_ptr<WritableFile> file;
  Status status = fs.NewWritableFile(temporary, &file);
  if (!status.ok()) return status;
  status = file->Append(data, size);
  if (status.ok()) status = file->Sync();
  Status closed = file->Close();
  if (status.ok()) status = closed;
  if (status.ok()) status = fs.RenameFile(temporary, path);
  if (!status.ok()) {
    fs.RemoveFile(temporary);
    return status;
  }
  fs.SyncParentDirectory(path);
  return Status::Ok();
}

}  // namespace qx::platform
