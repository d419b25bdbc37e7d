#include "settings/encrypted_settings_file.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "settings/encrypted_settings.h"
#include "settings/settings_record.h"

namespace qx {
namespace {

// Caps the count at 2147483647, since a larger size cast to int could turn negative and be taken
// for an error code.
int WrittenSize(size_t size) { return size > INT32_MAX ? INT32_MAX : static_cast<int>(size); }

constexpr int kDamagedCopiesKept = 3;
// A settings file is one record and its trailer; a few times that leaves room for any record
// size the host has written, and nothing planted is read whole.
constexpr size_t kSettingsFileSizeLimit = 8 * (kSettingsRecordSize + kSettingsTrailerSize);

// Whether bytes that do not decrypt are a plain record of an older installation rather than
// a damaged encrypted file: the record's version and language fields are all there and hold
// what a record holds (version numbers from 0 to 999999, a 16-bit language identifier).
// Enciphered or truncated bytes pass it by chance far less than once in 10^12.
bool IsPlainRecordShape(const std::vector<uint8_t>& bytes) {
  // The language field ends at byte 48 + 4 = 52, so anything shorter lacks a field tested below.
  if (bytes.size() < kLanguageOffset + 4) return false;
  SettingsRecord record;
  // A short record leaves zeros behind it; bytes past 2068 play no part in the test.
  std::copy_n(bytes.begin(), std::min(bytes.size(), kSettingsRecordSize), record.bytes);
  // The fields are read as signed, so a pattern with the top bit set comes out negative and fails.
  for (int32_t number : {record.versionMajor(), record.versionMinor(), record.versionBuild()}) {
    if (number < 0 || number > 999999) return false;
  }
  return record.language() >= 0 && record.language() <= 0xFFFF;
}

class EncryptedSettingsFile : public SettingsFile {
 public:
  EncryptedSettingsFile(platform::FileSystem& fs, std::string path, std::string keyText, TickSource ticks)
      : fs_(fs), path_(std::move(path)), keyText_(std::move(keyText)), ticks_(std::move(ticks)) {}

  bool Exists() override { return fs_.FileExists(path_); }

  platform::Status CheckUsable() override {
    if (!fs_.FileExists(path_)) return platform::Status::Ok();
    platform::Status status = fs_.CheckReadWrite(path_);
    if (status.ok()) return status;
    return platform::Status::IoError("config.cfg cannot be opened for reading and writing (" +
                                     status.message() + ")");
  }

  SettingsReadResult Read(std::vector<uint8_t>* plain, std::string* note) override {
    std::vector<uint8_t> stored;
    platform::Status read = platform::ReadFileUpTo(fs_, path_, kSettingsFileSizeLimit, &stored);
    if (!read.ok()) {
      *note = "config.cfg cannot be read (" + read.message() + ")";
      replaceable_ = false;
      return SettingsReadResult::kUnusable;
    }
    const platform::Status decrypted = DecryptSettings(stored.data(), stored.size(), keyText_, plain);
    if (decrypted.ok()) return SettingsReadResult::kRead;
    if (IsPlainRecordShape(stored)) {
      *note = "config.cfg held a plain record: adopted and encrypted";
      *plain = std::move(stored);
      return SettingsReadResult::kRead;
    }
    // Damaged (or written with another key text): keep its bytes before it is replaced.
    plain->clear();
    std::string copy;
    if (!KeepDamagedCopy(stored, &copy)) {
      *note = "config.cfg does not decrypt (" + decrypted.message() +
              ") and no copy of it can be kept: left as it is";
      replaceable_ = false;
      return SettingsReadResult::kUnusable;
    }
    *note = "config.cfg does not decrypt (" + decrypted.message() + "): kept as " + copy +
            ", the default record is used";
    return SettingsReadResult::kDamaged;
  }

  bool Write(const uint8_t* plain, size_t size) override {
    if (!replaceable_) return false;
    std::vector<uint8_t> encrypted;
    // Each call draws a new base state and so a new key; content too large for the trailer fails
    // before the disk is touched.
    if (!EncryptSettings(plain, size, keyText_, DrawBaseState(ticks_), &encrypted)) return false;
    return platform::WriteFileAtomically(fs_, path_, encrypted.data(), encrypted.size()).ok();
  }

 private:
  // Into the first free name of DamagedCopyFor(path, 0..2); when all are taken the newest slot
  // is replaced, so the first damaged copy (often the most telling) stays.
  bool KeepDamagedCopy(const std::vector<uint8_t>& stored, std::string* copy) {
    int slot = 0;
    while (slot < kDamagedCopiesKept - 1 && fs_.FileExists(DamagedCopyFor(path_, slot))) ++slot;
    const std::string name = DamagedCopyFor(path_, slot);
    // The damaged bytes may be anyone's secret (config.cfg planted as a link to a private file):
    // the copy is the owner's alone, and a link under its name is replaced, never followed.
    if (!platform::WritePrivateFileAtomically(fs_, name, stored.data(), stored.size()).ok()) return false;
    const size_t slash = name.find_last_of("/\\");
    *copy = slash == std::string::npos ? name : name.substr(slash + 1);
    return true;
  }

  platform::FileSystem& fs_;
  std::string path_;
  std::string keyText_;
  TickSource ticks_;
  bool replaceable_ = true;
};

// Stands in for the settings file when no usable key text is configured: without it the
// installed version cannot be read, so the run updates nothing.
class UnkeyedSettingsFile : public SettingsFile {
 public:
  bool Exists() override { return false; }
  platform::Status CheckUsable() override {
    return platform::Status::Unsupported(
        "[settings_file] key_text is not 8 ASCII digits: the installed version is unknown, nothing is "
        "updated");
  }
  SettingsReadResult Read(std::vector<uint8_t>*, std::string*) override {
    return SettingsReadResult::kUnusable;
  }
  bool Write(const uint8_t*, size_t) override { return false; }
};

}  // namespace

int EncryptSettingsFile(platform::FileSystem& fs, const std::string& plainPath,
                        const std::string& encryptedPath, std::string_view keyText, const TickSource& ticks) {
  if (!IsValidKeyText(keyText)) return kSettingsFileBadKeyText;
  std::vector<uint8_t> plain;
  // The input is held whole in memory before anything is written, which lets both paths name the
  // same file.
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
                        const std::string& plainPath, std::string_view keyText, platform::Status* why) {
  // Cleared first, so a bad key text or a failed read or write leaves Ok here and the return value
  // alone tells the cause.
  if (why) *why = platform::Status::Ok();
  if (!IsValidKeyText(keyText)) return kSettingsFileBadKeyText;
  std::vector<uint8_t> stored;
  if (!fs.ReadFile(encryptedPath, &stored).ok()) return kSettingsFileUnreadable;
  std::vector<uint8_t> plain;
  platform::Status decrypted = DecryptSettings(stored.data(), stored.size(), keyText, &plain);
  if (!decrypted.ok()) {
    if (why) *why = std::move(decrypted);
    return kSettingsFileNotDecryptable;
  }
  if (!platform::WriteFileAtomically(fs, plainPath, plain.data(), plain.size()).ok())
    return kSettingsFileUnwritable;
  return WrittenSize(plain.size());
}

std::string DamagedCopyFor(const std::string& path, int slot) {
  return slot == 0 ? path + ".bad" : path + ".bad." + std::to_string(slot);
}

std::unique_ptr<SettingsFile> MakeEncryptedSettingsFile(platform::FileSystem& fs, std::string path,
                                                        std::string keyText, TickSource ticks) {
  if (!IsValidKeyText(keyText)) return std::make_unique<UnkeyedSettingsFile>();
  // fs is kept by reference and must outlive the returned object.
  return std::make_unique<EncryptedSettingsFile>(fs, std::move(path), std::move(keyText), std::move(ticks));
}

std::unique_ptr<SettingsFile> OpenSettingsFile(platform::Env& env, std::string path,
                                               const DeploymentSettings& settings) {
  return MakeEncryptedSettingsFile(env.Files(), std::move(path), settings.keyText,
                                   [&env] { return env.TickCountMillis(); });
}

}  // namespace qx
