// A file service that passes through to another one and makes a chosen operation fail, or
// stops every operation from a chosen point on as a killed process would. Crash-safety tests
// run a write under it for every point and check what is left on disk.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace qx::testing {

// Passes every call to another file service; a test's own service overrides what it changes.
class FileSystemWrapper : public platform::FileSystem {
 public:
  explicit FileSystemWrapper(platform::FileSystem* base) : base_(base) {}

  bool FileExists(const std::string& path) override { return base_->FileExists(path); }
  platform::Status ReadFile(const std::string& path, std::vector<uint8_t>* contents) override {
    return base_->ReadFile(path, contents);
  }
  platform::Status NewReadableFile(const std::string& path,
                                   std::unique_ptr<platform::ReadableFile>* file) override {
    return base_->NewReadableFile(path, file);
  }
  platform::Status NewWritableFile(const std::string& path,
                                   std::unique_ptr<platform::WritableFile>* file) override {
    return base_->NewWritableFile(path, file);
  }
  platform::Status NewAppendableFile(const std::string& path, std::unique_ptr<platform::WritableFile>* file,
                                     uint64_t* size) override {
    return base_->NewAppendableFile(path, file, size);
  }
  platform::Status GetFileSize(const std::string& path, uint64_t* size) override {
    return base_->GetFileSize(path, size);
  }
  platform::Status ListFolder(const std::string& folder, std::vector<std::string>* names) override {
    return base_->ListFolder(folder, names);
  }
  platform::Status RenameFile(const std::string& from, const std::string& to) override {
    return base_->RenameFile(from, to);
  }
  platform::Status LinkFile(const std::string& from, const std::string& to) override {
    return base_->LinkFile(from, to);
  }
  platform::Status RemoveFile(const std::string& path) override { return base_->RemoveFile(path); }
  platform::Status CopyFileMode(const std::string& from, const std::string& to) override {
    return base_->CopyFileMode(from, to);
  }
  platform::Status SetExecutableMode(const std::string& path) override {
    return base_->SetExecutableMode(path);
  }
  platform::Status CheckReadWrite(const std::string& path) override { return base_->CheckReadWrite(path); }
  platform::Status SyncParentDirectory(const std::string& path) override {
    return base_->SyncParentDirectory(path);
  }

 protected:
  platform::FileSystem* base_;
};

class FaultInjectingFileSystem : public FileSystemWrapper {
 public:
  explicit FaultInjectingFileSystem(platform::FileSystem* base) : FileSystemWrapper(base) {}

  // Counts the mutating operations (create, open to append, append, sync, close, rename, link,
  // remove, mode) from 1.
  // FailAt(n): operation n fails, the others run. StopAt(n): operation n and all later ones
  // fail; an append at the stop point writes only its first half, as a cut-short write would.
  void FailAt(int operation) { fail_at_ = operation; }
  void StopAt(int operation) { stop_at_ = operation; }
  // Number of mutating operations seen so far.
  int operations() const { return operations_; }

  platform::Status NewWritableFile(const std::string& path,
                                   std::unique_ptr<platform::WritableFile>* file) override;
  platform::Status NewAppendableFile(const std::string& path, std::unique_ptr<platform::WritableFile>* file,
                                     uint64_t* size) override;
  platform::Status RenameFile(const std::string& from, const std::string& to) override;
  platform::Status LinkFile(const std::string& from, const std::string& to) override;
  platform::Status RemoveFile(const std::string& path) override;
  platform::Status CopyFileMode(const std::string& from, const std::string& to) override;
  platform::Status SetExecutableMode(const std::string& path) override;
  platform::Status SyncParentDirectory(const std::string& path) override;

  // Decides the fate of the next mutating operation.
  enum class Fate { kRun, kFail, kPartial };
  Fate NextOperation();

 private:
  std::atomic<int> operations_{0};
  int fail_at_ = 0;
  int stop_at_ = 0;
};

}  // namespace qx::testing
