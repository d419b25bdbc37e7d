#include "package/package_install.h"

#include <cstdio>
#include <utility>

#include "package/compress_lz77.h"
#include "package/package_file.h"
#include "package/signature.h"
#include "settings/settings_record.h"

namespace qx {
namespace {

using platform::FileSystem;
using platform::Status;
using platform::WritableFile;

// The process's one codec object.
CCompressLZ77& TheCodec() {
  static CCompressLZ77 codec;
  return codec;
}

bool HasValidSignature(const DeploymentSettings& settings, const PackageDownload& download) {
  if (settings.publicKey.empty()) return false;
  return VerifyPackageSignature(settings.publicKey, AnnouncedPackageKey(), download.image.data(),
                                download.size, download.signature.data(), download.signature.size());
}

bool WriteWholeFile(FileSystem& fs, const std::string& path, const uint8_t* data, size_t size) {
  std::unique_ptr<WritableFile> file;
  if (!fs.NewWritableFile(path, &file).ok()) return false;
  Status status = file->Append(data, size);
  Status closed = file->Close();
  return status.ok() && closed.ok();
}

// Decodes every block into `path`, flushed to disk. False when a block does not decode, the
// package ends inside a block, or the file cannot be written.
bool DecodeIntoFile(FileSystem& fs, const std::string& path, const PackageDownload& download) {
  std::unique_ptr<WritableFile> file;
  if (!fs.NewWritableFile(path, &file).ok()) return false;
  PackageError error =
      DecodePackage(download.image.data(), download.size, TheCodec(),
                    [&file](const uint8_t* block, size_t size) { return file->Append(block, size).ok(); });
  if (error == PackageError::kBadBlock) std::puts("Decompress error");
  Status status = error == PackageError::kNone ? file->Sync() : Status::IoError("package did not decode");
  Status closed = file->Close();
  return status.ok() && closed.ok();
}

// The new executable takes the file mode of the one it replaces (the executable bit on POSIX);
// without a host executable, that of the kept previous one.
bool CopyExecutableMode(FileSystem& fs, const std::string& host, const std::string& previous,
                        const std::string& path) {
  if (fs.FileExists(host)) return fs.CopyFileMode(host, path).ok();
  if (fs.FileExists(previous)) return fs.CopyFileMode(previous, path).ok();
  return true;
}

// Replaces "prev" with a copy of the host executable in one step, so that at every moment
// both names hold a complete file. Without a host executable "prev" stays as it is.
bool KeepPreviousExecutable(FileSystem& fs, const std::string& host, const std::string& previous) {
  Status copied = platform::CopyFileAtomically(fs, host, previous);
  if (copied.IsNotFound() && !fs.FileExists(host)) return true;
  if (!copied.ok()) return false;
  fs.CopyFileMode(host, previous);  // a convenience for a manual roll-back only
  return true;
}

void ShowFault(bool chinese) { TheRunState().statusLine.Set(FaultMessage(chinese)); }

}  // namespace

const char kCompletionMessageEnglish[] = "Update completed.";
// "更新已经完成！" in GBK.
const char kCompletionMessageChinese[] = "\xB8\xFC\xD0\xC2\xD2\xD1\xBE\xAD\xCD\xEA\xB3\xC9\xA3\xA1";

std::string PackageFileName(const Version& version) {
  char name[48];
  std::snprintf(name, sizeof name, "%u.%u.%u.BIN", version.major, version.minor, version.build);
  return name;
}

bool InstallPackage(FileSystem& fs, const std::string& folder, const DeploymentSettings& settings,
                    std::unique_ptr<PackageDownload> download) {
  if (!download || !HasValidSignature(settings, *download)) {
    ShowFault(IsChinese(TheSettingsRecord()));
    return false;
  }
  return InstallVerifiedPackage(fs, folder, std::move(download));
}

bool InstallVerifiedPackage(FileSystem& fs, const std::string& folder, std::unique_ptr<PackageDownload> download) {
  RunState& state = TheRunState();
  const bool chinese = IsChinese(TheSettingsRecord());
  // An empty package would install an empty executable; it is refused like a bad one.
  if (!download || download->size == 0) {
    ShowFault(chinese);
    return false;
  }

  const Version version = state.OfferedVersion;
  const std::string package_path = folder + PackageFileName(version);
  const std::string host = folder + kHostExecutableName;
  const std::string previous = folder + kPreviousExecutableName;
  const std::string temporary = platform::TemporaryFileFor(host);

  bool installed = WriteWholeFile(fs, package_path, download->image.data(), download->size) &&
                   DecodeIntoFile(fs, temporary, *download) &&
                   CopyExecutableMode(fs, host, previous, temporary) &&
                   KeepPreviousExecutable(fs, host, previous) && fs.RenameFile(temporary, host).ok();
  fs.RemoveFile(package_path);
  if (!installed) {
    fs.RemoveFile(temporary);
    ShowFault(chinese);
    return false;
  }
  fs.SyncParentDirectory(host);

  TheSettingsRecord().setVersion(static_cast<int32_t>(version.major), static_cast<int32_t>(version.minor),
                                 static_cast<int32_t>(version.build));
  state.UpdateState.store(kUpdateEnded, std::memory_order_release);
  download.reset();
  state.statusLine.Set(chinese ? kCompletionMessageChinese : kCompletionMessageEnglish);
  state.ExpectedPackageSize.store(state.ReceivedBytes.load());
  return true;
}

}  // namespace qx
