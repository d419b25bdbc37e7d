#include "support/fault_fs.h"

namespace qx::testing {

using platform::Status;
using platform::WritableFile;

namespace {

Status Injected() { return Status::IoError("injected failure"); }

class FaultInjectingFile : public WritableFile {
 public:
  FaultInjectingFile(FaultInjectingFileSystem* fs, std::unique_ptr<WritableFile> base)
      : fs_(fs), base_(std::move(base)) {}

  Status Append(const void* data, size_t size) override {
    switch (fs_->NextOperation()) {
      case FaultInjectingFileSystem::Fate::kRun:
        return base_->Append(data, size);
      case FaultInjectingFileSystem::Fate::kPartial:
        // Rounds down: 5 bytes leave 2 on their way to the file, 1 byte leaves none. The base's
        // status is dropped because the caller gets the injected error either way.
        base_->Append(data, size / 2);
        base_->Close();
        return Injected();
      case FaultInjectingFileSystem::Fate::kFail:
        break;
    }
    return Injected();
  }
  Status Sync() override {
    return fs_->NextOperation() == FaultInjectingFileSystem::Fate::kRun ? base_->Sync() : Injected();
  }
  Status Close() override {
    // A stopped process leaves its files as they are; a failed close still releases the handle.
    FaultInjectingFileSystem::Fate fate = fs_->NextOperation();
    Status closed = base_->Close();
    return fate == FaultInjectingFileSystem::Fate::kRun ? closed : Injected();
  }

 private:
  // Not owned; it is asked before each operation, so it must outlive the file.
  FaultInjectingFileSystem* fs_;
  std::unique_ptr<WritableFile> base_;
};

}  // namespace

FaultInjectingFileSystem::Fate FaultInjectingFileSystem::NextOperation() {
  const int operation = ++operations_;
  // With StopAt(3), operations 1 and 2 run, 3 is partial and 4 onwards fail; with FailAt(3), 4
  // runs again. Zero turns either setting off, since numbering starts at 1. Only Append treats
  // kPartial differently from kFail.
  if (stop_at_ > 0 && operation == stop_at_) return Fate::kPartial;
  if (stop_at_ > 0 && operation > stop_at_) return Fate::kFail;
  if (fail_at_ > 0 && operation == fail_at_) return Fate::kFail;
  return Fate::kRun;
}

Status FaultInjectingFileSystem::NewWritableFile(const std::string& path,
                                                 std::unique_ptr<WritableFile>* file) {
  // Fails before the base is called, so nothing is created or truncated and `*file` stays
  // untouched.
  if (NextOperation() != Fate::kRun) return Injected();
  std::unique_ptr<WritableFile> base;
  Status status = base_->NewWritableFile(path, &base);
  if (!status.ok()) return status;
  *file = std::make_unique<FaultInjectingFile>(this, std::move(base));
  return Status::Ok();
}

Status FaultInjectingFileSystem::NewAppendableFile(const std::string& path,
                                                   std::unique_ptr<WritableFile>* file, uint64_t* size) {
  if (NextOperation() != Fate::kRun) return Injected();
  std::unique_ptr<WritableFile> base;
  Status status = base_->NewAppendableFile(path, &base, size);
  if (!status.ok()) return status;
  *file = std::make_unique<FaultInjectingFile>(this, std::move(base));
  return Status::Ok();
}

Status FaultInjectingFileSystem::RenameFile(const std::string& from, const std::string& to) {
  return NextOperation() == Fate::kRun ? base_->RenameFile(from, to) : Injected();
}

Status FaultInjectingFileSystem::LinkFile(const std::string& from, const std::string& to) {
  return NextOperation() == Fate::kRun ? base_->LinkFile(from, to) : Injected();
}

Status FaultInjectingFileSystem::RemoveFile(const std::string& path) {
  return NextOperation() == Fate::kRun ? base_->RemoveFile(path) : Injected();
}

Status FaultInjectingFileSystem::CopyFileMode(const std::string& from, const std::string& to) {
  return NextOperation() == Fate::kRun ? base_->CopyFileMode(from, to) : Injected();
}

Status FaultInjectingFileSystem::SetExecutableMode(const std::string& path) {
  return NextOperation() == Fate::kRun ? base_->SetExecutableMode(path) : Injected();
}

Status FaultInjectingFileSystem::SyncParentDirectory(const std::string& path) {
  return NextOperation() == Fate::kRun ? base_->SyncParentDirectory(path) : Injected();
}

}  // namespace qx::testing
