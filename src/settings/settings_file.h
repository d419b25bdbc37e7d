// config.cfg as the settings record sees it: plain bytes in, plain bytes out. How the bytes are
// kept on disk (encrypted at rest) is the business of the implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/fs.h"
#include "settings/deployment_settings.h"

namespace qx {

// What reading the settings file found: the branch the loader takes, not a failure (a damaged
// file is dealt with here and the run goes on with the default record).
enum class SettingsReadResult {
  kRead,      // the plain content
  kDamaged,   // the file was damaged: its bytes are kept aside, the content is empty
  kUnusable,  // the file cannot be read, or a damaged one cannot be kept aside: leave it alone
};

class SettingsFile {
 public:
  virtual ~SettingsFile() = default;
  virtual bool Exists() = 0;
  // Ok when the settings can be kept in this file: it can be read and replaced (or does not exist
  // yet); otherwise why not, for the log.
  virtual platform::Status CheckUsable() = 0;
  // Reads the plain content; `*note` says what was done with a damaged or an adopted file.
  virtual SettingsReadResult Read(std::vector<uint8_t>* plain, std::string* note) = 0;
  // Replaces the file with `plain` in its stored form, whole or not at all. False when it
  // could not be written; the previous file then stays as it was.
  virtual bool Write(const uint8_t* plain, size_t size) = 0;
};

// The settings file the updater uses for `path` in `env`'s files: encrypted at rest with the
// deployment's key text and a new seed from `env`'s tick count at every write (see
// encrypted_settings_file.h). `env` must outlive the file.
std::unique_ptr<SettingsFile> OpenSettingsFile(platform::Env& env, std::string path,
                                               const DeploymentSettings& settings);

}  // namespace qx
