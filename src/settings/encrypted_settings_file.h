// config.cfg encrypted at rest, over the file service. Nothing here ever leaves a plain
// record or a half-written file under the settings file's name: every write goes through a
// temporary file that is flushed and renamed into place.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/fs.h"
#include "settings/encrypted_settings.h"
#include "settings/settings_file.h"

namespace qx {

// Results of the file operations below; zero or more is the number of bytes written.
constexpr int kSettingsFileUnreadable = -1;
constexpr int kSettingsFileUnwritable = -2;
constexpr int kSettingsFileNotDecryptable = -3;
constexpr int kSettingsFileBadKeyText = -4;

// Encrypts the plain file `plainPath` into `encryptedPath` (which may be the same file) with a
// new base state drawn from `ticks`.
int EncryptSettingsFile(platform::FileSystem& fs, const std::string& plainPath,
                        const std::string& encryptedPath, std::string_view keyText, const TickSource& ticks);

// Decrypts `encryptedPath` into the plain file `plainPath`. A file that does not decrypt is
// left alone and nothing is written; `why` (when given) then says why it does not decrypt.
int DecryptSettingsFile(platform::FileSystem& fs, const std::string& encryptedPath,
                        const std::string& plainPath, std::string_view keyText,
                        platform::Status* why = nullptr);

// Where the original bytes of a damaged settings file are kept: "config.cfg.bad" for slot 0,
// "config.cfg.bad.N" for slot N (1 or 2).
std::string DamagedCopyFor(const std::string& path, int slot = 0);

// The settings file at `path`, encrypted with `keyText` (8 ASCII digits) and a new base state
// from `ticks` at every write.
//
// Read gives the plain content. A file that does not decrypt and is not a plain record of an
// older installation is damaged: its bytes are kept in the first free DamagedCopyFor(path, N)
// and the content is empty (the default record is used); when that copy cannot be made, the
// file is unusable and never replaced during this object's life, so the original is not lost.
// A plain record is adopted as it is (and encrypted by the next write).
//
// With a key text of any other form the file is unusable and left alone: it is never read or
// written, as the installed version cannot be known without it.
std::unique_ptr<SettingsFile> MakeEncryptedSettingsFile(platform::FileSystem& fs, std::string path,
                                                        std::string keyText, TickSource ticks);

}  // namespace qx
