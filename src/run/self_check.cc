#include "run/self_check.h"

#include "package/package_update.h"
#include "package/signature.h"
#include "platform/process.h"
#include "settings/deployment_settings.h"
#include "settings/encrypted_settings_file.h"

namespace qx {
namespace {

using platform::Status;

constexpr const char* kSettingsFileName = "config.cfg";

// The files of the installation, read and never written: every change is refused.
class ReadOnlyFiles : public platform::FileSystem {
 public:
  explicit ReadOnlyFiles(platform::FileSystem& base) : base_(base) {}

  bool FileExists(const std::string& path) override { return base_.FileExists(path); }
  Status ReadFile(const std::string& path, std::vector<uint8_t>* contents) override {
    return base_.ReadFile(path, contents);
  }
  Status NewReadableFile(const std::string& path, std::unique_ptr<platform::ReadableFile>* file) override {
    return base_.NewReadableFile(path, file);
  }
  Status GetFileSize(const std::string& path, uint64_t* size) override {
    return base_.GetFileSize(path, size);
  }
  Status ListFolder(const std::string& folder, std::vector<std::string>* names) override {
    return base_.ListFolder(folder, names);
  }
  Status NewWritableFile(const std::string&, std::unique_ptr<platform::WritableFile>*) override {
    return Refused();
  }
  Status NewAppendableFile(const std::string&, std::unique_ptr<platform::WritableFile>*, uint64_t*) override {
    return Refused();
  }
  Status RenameFile(const std::string&, const std::string&) override { return Refused(); }
  Status RemoveFile(const std::string&) override { return Refused(); }
  Status CopyFileMode(const std::string&, const std::string&) override { return Refused(); }
  Status SetExecutableMode(const std::string&) override { return Refused(); }
  Status SyncParentDirectory(const std::string&) override { return Refused(); }

 private:
  static Status Refused() { return Status::Unsupported("the self-check writes nothing"); }

  platform::FileSystem& base_;
};

bool DeploymentUsable(platform::FileSystem& files, DeploymentSettings* settings) {
  if (files.FileExists(kDeploymentFileName)) {
    std::vector<uint8_t> text;
    if (!files.ReadFile(kDeploymentFileName, &text).ok()) return false;
  }
  *settings = LoadDeploymentSettings(files);
  return true;
}

// The running updater has just loaded and saved config.cfg: a program that cannot read it now
// would lose the installed version.
bool SettingsReadable(platform::FileSystem& files, const DeploymentSettings& settings) {
  std::unique_ptr<SettingsFile> file =
      MakeEncryptedSettingsFile(files, kSettingsFileName, settings.keyText, [] { return 0u; });
  if (!file->Exists()) return true;
  std::vector<uint8_t> plain;
  std::string note;
  return file->Read(&plain, &note) == SettingsReadResult::kRead;
}

// What every run needs of its platform: its own program file, hashing and signature checks,
// sockets and the HTTP client.
bool ServicesRun(platform::Env& env, const DeploymentSettings& settings) {
  if (platform::OwnExecutablePath().empty()) return false;
  const uint8_t probe[] = {'q', 'x'};
  if (platform::Sha256(probe, sizeof probe) == platform::Sha256Digest{}) return false;
  if (!settings.publicKey.empty() && !IsUsablePublicKey(settings.publicKey)) return false;
  if (!env.InitializeSockets()) return false;
  if (!InitializeStorageClient()) return false;
  TeardownStorageClient();
  return true;
}

}  // namespace

int RunSelfCheckMode(platform::Env& env) {
  ReadOnlyFiles files(env.Files());
  DeploymentSettings settings;
  if (!DeploymentUsable(files, &settings)) return kSelfCheckDeploymentUnusable;
  if (!SettingsReadable(files, settings)) return kSelfCheckSettingsUnreadable;
  if (!ServicesRun(env, settings)) return kSelfCheckServicesFailed;
  return kSelfCheckPassed;
}

}  // namespace qx
