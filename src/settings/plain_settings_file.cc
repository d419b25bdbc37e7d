/*
 * Stores the settings bytes on disk unchanged, passing each call straight to the file service, so
 * a file that can be read is accepted whatever it holds.
 */
#include "settings/settings_file.h"

namespace qx {
namespace {

class PlainSettingsFile : public SettingsFile {
 public:
  PlainSettingsFile(platform::FileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}

  bool Exists() override { return fs_.FileExists(path_); }
  platform::Status CheckUsable() override {
    return fs_.FileExists(path_) ? fs_.CheckReadWrite(path_) : platform::Status::Ok();
  }
  // Content is not examined, so kDamaged never comes back and the note stays as the caller left
  // it.
  SettingsReadResult Read(std::vector<uint8_t>* plain, std::string*) override {
    return fs_.ReadFile(path_, plain).ok() ? SettingsReadResult::kRead : SettingsReadResult::kUnusable;
  }
  bool Write(const uint8_t* plain, size_t size) override {
    return platform::WriteFileAtomically(fs_, path_, plain, size).ok();
  }

 private:
  platform::FileSystem& fs_;
  std::string path_;
};

}  // namespace

std::unique_ptr<SettingsFile> MakePlainSettingsFile(platform::FileSystem& fs, std::string path) {
  return std::make_unique<PlainSettingsFile>(fs, std::move(path));
}

}  // namespace qx
