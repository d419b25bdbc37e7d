#include "settings/encrypted_settings_file.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace qx {
namespace {

int WrittenSize(size_t size) { return size > INT32_MAX ? INT32_MAX : static_cast<int>(size); }

class EncryptedSettingsFile : public SettingsFile {
 public:
  EncryptedSettingsFile(platform::FileSystem& fs, std::string path, std::string keyText, TickSource ticks)
      : fs_(fs), path_(std::move(path)), keyText_(std::move(keyText)), ticks_(std::move(ticks)) {}

  bool Exists() override { return fs_.FileExists(path_); }

  bool Read(std::vector<uint8_t>* plain) override {
    std::vector<uint8_t> stored;
    if (!fs_.ReadFile(path_, &stored).ok()) return false;
    if (DecryptSettings(stored.data(), stored.size(), keyText_, plain) == SettingsDecryptError::kNone)
      return true;
    // Not ours to decrypt: go on with the raw bytes, but keep the original first.
    if (!platform::WriteFileAtomically(fs_, DamagedCopyFor(path_), stored.data(), stored.size()).ok()) {
      replaceable_ = false;
    }
    *plain = std::move(stored);
    return true;
  }

  bool Write(const uint8_t* plain, size_t size) override {
    if (!replaceable_) return false;
    std::vector<uint8_t> encrypted;
    if (!EncryptSettings(plain, size, keyText_, DrawBaseState(ticks_), &encrypted)) return false;
    return platform::WriteFileAtomically(fs_, path_, encrypted.data(), encrypted.size()).ok();
  }

 private:
  platform::FileSystem& fs_;
  std::string path_;
  std::string keyText_;
  TickSource ticks_;
  bool replaceable_ = true;
};

// Stands in for the settings file when no usable key text is configured.
class UnkeyedSettingsFile : public SettingsFile {
 public:
  bool Exists() override { return false; }
  bool Read(std::vector<uint8_t>*) override { return false; }
  bool Write(const uint8_t*, size_t) override { return false; }
};

}  // namespace

int EncryptSettingsFile(platform::FileSystem& fs, const std::string& plainPath,
                        const std::string& encryptedPath, std::string_view keyText, const TickSource& ticks) {
  if (!IsValidKeyText(keyText)) return kSettingsFileBadKeyText;
  std::vector<uint8_t> plain;
  if (!fs.ReadFile(plainPath, &plain).ok()) return kSettingsFileUnreadable;
  std::vector<uint8_t> encrypted;
  if (!EncryptSettings(plain.data(), plain.size(), keyText, DrawBaseState(ticks), &encrypted)) {
    return kSettingsFileUnwritable;
  }
  if (!platform::WriteFileAtomically(fs, encryptedPath, encrypted.data(), encrypted.size()).ok()) {
    return kSettingsFileUnwritable;
  }
  return WrittenSize(encrypted.size());
}

int DecryptSettingsFile(platform::FileSystem& fs, const std::string& encryptedPath,
                        const std::string& plainPath, std::string_view keyText, SettingsDecryptError* error) {
  if (error) *error = SettingsDecryptError::kNone;
  if (!IsValidKeyText(keyText)) return kSettingsFileBadKeyText;
  std::vector<uint8_t> stored;
  if (!fs.ReadFile(encryptedPath, &stored).ok()) return kSettingsFileUnreadable;
  std::vector<uint8_t> plain;
  SettingsDecryptError result = DecryptSettings(stored.data(), stored.size(), keyText, &plain);
  if (error) *error = result;
  if (result != SettingsDecryptError::kNone) return kSettingsFileNotDecryptable;
  if (!platform::WriteFileAtomically(fs, plainPath, plain.data(), plain.size()).ok())
    return kSettingsFileUnwritable;
  return WrittenSize(plain.size());
}

std::string DamagedCopyFor(const std::string& path) { return path + ".bad"; }

std::unique_ptr<SettingsFile> MakeEncryptedSettingsFile(platform::FileSystem& fs, std::string path,
                                                        std::string keyText, TickSource ticks) {
  if (!IsValidKeyText(keyText)) return std::make_unique<UnkeyedSettingsFile>();
  return std::make_unique<EncryptedSettingsFile>(fs, std::move(path), std::move(keyText), std::move(ticks));
}

std::unique_ptr<SettingsFile> OpenSettingsFile(platform::FileSystem& fs, std::string path,
                                               const DeploymentSettings& settings) {
  return MakeEncryptedSettingsFile(fs, std::move(path), settings.keyText, platform::TickCountMillis);
}

}  // namespace qx
