#include "platform/fs.h"

#include <algorithm>
#include <cstring>

namespace qx::platform {
namespace {

class MemoryReadableFile : public ReadableFile {
 public:
  explicit MemoryReadableFile(std::vector<uint8_t> contents) : contents_(std::move(contents)) {}
  Status Read(void* data, size_t size, size_t* got) override {
    *got = std::min(size, contents_.size() - offset_);
    if (*got > 0) std::memcpy(data, contents_.data() + offset_, *got);
    offset_ += *got;
    return Status::Ok();
  }
  Status ReadAt(uint64_t offset, void* data, size_t size, size_t* got) override {
    const size_t start = static_cast<size_t>(std::min<uint64_t>(offset, contents_.size()));
    *got = std::min(size, contents_.size() - start);
    if (*got > 0) std::memcpy(data, contents_.data() + start, *got);
    return Status::Ok();
  }

 private:
  std::vector<uint8_t> contents_;
  size_t offset_ = 0;
};

// Flushes and closes a completed temporary file and renames it over `path`; on any failure the
// temporary file is removed and `path` is untouched.
Status FinishAtomicWrite(FileSystem& fs, std::unique_ptr<WritableFile> file, Status status,
                         const std::string& temporary, const std::string& path) {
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

// Copies the rest of `source` to the end of `target`.
Status CopyContents(ReadableFile& source, WritableFile& target) {
  constexpr size_t kPieceSize = 1 << 20;
  std::unique_ptr<uint8_t[]> piece(new uint8_t[kPieceSize]);
  for (;;) {
    size_t got = 0;
    Status status = source.Read(piece.get(), kPieceSize, &got);
    if (!status.ok()) return status;
    if (got == 0) return Status::Ok();
    status = target.Append(piece.get(), got);
    if (!status.ok()) return status;
  }
}

}  // namespace

Status ReadableFile::ReadAt(uint64_t, void*, size_t, size_t*) {
  return Status::Unsupported("this file cannot be read at an offset");
}

Status FileSystem::NewReadableFile(const std::string& path, std::unique_ptr<ReadableFile>* file) {
  std::vector<uint8_t> contents;
  Status status = ReadFile(path, &contents);
  if (status.ok()) *file = std::make_unique<MemoryReadableFile>(std::move(contents));
  return status;
}

Status FileSystem::NewAppendableFile(const std::string& path, std::unique_ptr<WritableFile>*, uint64_t*) {
  return Status::Unsupported(path + ": appending is not supported here");
}

Status FileSystem::GetFileSize(const std::string& path, uint64_t* size) {
  std::vector<uint8_t> contents;
  Status status = ReadFile(path, &contents);
  if (status.ok()) *size = contents.size();
  return status;
}

Status FileSystem::ListFolder(const std::string& folder, std::vector<std::string>*) {
  return Status::Unsupported(folder + ": listing is not supported here");
}

std::string TemporaryFileFor(const std::string& path) { return path + ".tmp"; }

Status WriteFileAtomically(FileSystem& fs, const std::string& path, const void* data, size_t size) {
  const std::string temporary = TemporaryFileFor(path);
  std::unique_ptr<WritableFile> file;
  Status status = fs.NewWritableFile(temporary, &file);
  if (!status.ok()) return status;
  status = file->Append(data, size);
  return FinishAtomicWrite(fs, std::move(file), status, temporary, path);
}

Status CopyFileAtomically(FileSystem& fs, const std::string& from, const std::string& to) {
  std::unique_ptr<ReadableFile> source;
  Status status = fs.NewReadableFile(from, &source);
  if (!status.ok()) return status;
  const std::string temporary = TemporaryFileFor(to);
  std::unique_ptr<WritableFile> file;
  status = fs.NewWritableFile(temporary, &file);
  if (!status.ok()) return status;
  status = CopyContents(*source, *file);
  return FinishAtomicWrite(fs, std::move(file), status, temporary, to);
}

}  // namespace qx::platform
