// Package reader and installer core on arbitrary packages. Each input is decoded in memory,
// then installed (past the signature check) into a temporary folder that holds an old host
// executable. A package that decodes must be installed as exactly its decoded bytes with the
// old executable kept as "prev"; any other package must leave the host executable as it was
// and no file behind.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "codec/lz77.h"
#include "codec/package_file.h"
#include "fuzz/fuzz_support.h"
#include "package/package_install.h"
#include "platform/fs.h"
#include "support/temp_dir.h"

using qx::fuzz::Require;

namespace {

// The real file system, with flushing left out: durability is not under test here and every
// flush would cost a disk round trip per input.
class UnflushedFile : public qx::platform::WritableFile {
 public:
  explicit UnflushedFile(std::unique_ptr<qx::platform::WritableFile> base) : base_(std::move(base)) {}
  qx::platform::Status Append(const void* data, size_t size) override { return base_->Append(data, size); }
  qx::platform::Status Sync() override { return qx::platform::Status::Ok(); }
  qx::platform::Status Close() override { return base_->Close(); }

 private:
  std::unique_ptr<qx::platform::WritableFile> base_;
};

class UnflushedFileSystem : public qx::platform::FileSystem {
 public:
  explicit UnflushedFileSystem(qx::platform::FileSystem* base) : base_(base) {}
  bool FileExists(const std::string& path) override { return base_->FileExists(path); }
  qx::platform::Status ReadFile(const std::string& path, std::vector<uint8_t>* contents) override {
    return base_->ReadFile(path, contents);
  }
  qx::platform::Status NewWritableFile(const std::string& path,
                                       std::unique_ptr<qx::platform::WritableFile>* file) override {
    std::unique_ptr<qx::platform::WritableFile> base;
    qx::platform::Status status = base_->NewWritableFile(path, &base);
    if (status.ok()) *file = std::make_unique<UnflushedFile>(std::move(base));
    return status;
  }
  qx::platform::Status RenameFile(const std::string& from, const std::string& to) override {
    return base_->RenameFile(from, to);
  }
  qx::platform::Status RemoveFile(const std::string& path) override { return base_->RemoveFile(path); }
  qx::platform::Status CopyFileMode(const std::string& from, const std::string& to) override {
    return base_->CopyFileMode(from, to);
  }
  qx::platform::Status SetExecutableMode(const std::string& path) override {
    return base_->SetExecutableMode(path);
  }
  qx::platform::Status ListFolder(const std::string& folder, std::vector<std::string>* names) override {
    return base_->ListFolder(folder, names);
  }
  qx::platform::Status SyncParentDirectory(const std::string&) override { return qx::platform::Status::Ok(); }

 private:
  qx::platform::FileSystem* base_;
};

// A temporary folder, in memory where the machine offers one, removed at exit.
const std::string& Folder() {
  static const qx::testing::TempDir folder(access("/dev/shm", W_OK) == 0
                                               ? std::filesystem::path("/dev/shm")
                                               : std::filesystem::temp_directory_path());
  static const std::string prefix = [] {
    Require(!folder.path().empty());
    return folder.prefix();
  }();
  return prefix;
}

const std::vector<uint8_t> kOldExecutable = {'o', 'l', 'd', ' ', 'h', 'o', 's', 't'};

std::vector<uint8_t> ReadOrEmpty(qx::platform::FileSystem& fs, const std::string& path) {
  std::vector<uint8_t> contents;
  fs.ReadFile(path, &contents);
  return contents;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Folder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reader alone, in memory; its verdict must agree with the header walk.
  std::vector<uint8_t> decoded;
  const qx::platform::Status error =
      qx::DecodePackage(data, size, [&decoded](const uint8_t* block, size_t n) {
        Require(n >= 1 && n <= static_cast<size_t>(qx::kMaxBlockSize));
        decoded.insert(decoded.end(), block, block + n);
        return true;
      });
  std::vector<qx::PackageBlockInfo> blocks;
  const qx::platform::Status listed = qx::ListPackageBlocks(data, size, &blocks);
  for (const qx::platform::Status* status : {&listed, &error}) {
    Require(status->ok() || status->IsCutShort() || status->IsCorruption());
  }
  // Headers that are whole and possible leave only a block that does not decode.
  if (listed.ok()) Require(!error.IsCutShort());
  if (error.ok()) {
    Require(listed.ok());
    size_t total = 0;
    for (const auto& block : blocks) total += block.uncompressedSize;
    Require(total == decoded.size());
  }

  // The installer, with the package as the verified package file a download leaves.
  UnflushedFileSystem fs(qx::platform::DefaultFileSystem());
  const std::string host = Folder() + qx::kHostExecutableName;
  const std::string previous = Folder() + qx::kPreviousExecutableName;
  Require(qx::platform::WriteFileAtomically(fs, host, kOldExecutable.data(), kOldExecutable.size()).ok());
  fs.RemoveFile(previous);

  const std::string package = Folder() + qx::PackageFileName(qx::Version{});
  Require(qx::platform::WriteFileAtomically(fs, package, data, size).ok());
  const qx::InstallOutcome outcome = qx::InstallPackageFile(fs, Folder(), package);
  fs.RemoveFile(package);
  const bool installed =
      outcome == qx::InstallOutcome::kInstalled || outcome == qx::InstallOutcome::kAlreadyInPlace;

  const bool genuine = error.ok() && size > 0;
  Require(installed == genuine);
  Require(installed || outcome == qx::InstallOutcome::kBadPackage);
  if (installed) {
    Require(ReadOrEmpty(fs, host) == decoded);
    // An output equal to the old executable is already in place: "prev" is left alone.
    Require(outcome == qx::InstallOutcome::kAlreadyInPlace ? !fs.FileExists(previous)
                                                           : ReadOrEmpty(fs, previous) == kOldExecutable);
  } else {
    Require(ReadOrEmpty(fs, host) == kOldExecutable);
    Require(!fs.FileExists(previous));
  }
  // Nothing is left but the executables: no temporary file, no copy of the old executable.
  std::vector<std::string> names;
  Require(fs.ListFolder(Folder(), &names).ok());
  for (const std::string& name : names) Require(name == "Quarrytone.exe" || name == "prev");
  return 0;
}
