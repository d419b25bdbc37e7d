// Loading and saving the settings record through config.cfg.
#pragma once

#include <string>

#include "settings/settings_file.h"
#include "settings/settings_record.h"

namespace qx {

// Which way the run goes after loading, not a failure: why a file cannot be used is in the note.
enum class LoadOutcome {
  kGoOn,      // the record is loaded and can be saved
  kHostOnly,  // the installed version cannot be known or kept: update nothing, start the host
};

// No file: the default record, written at once. A file: its first 2068 plain bytes (a shorter
// file leaves the rest zero), and the file is written again in its stored form (a fresh seed
// at every write). A damaged file is kept aside and gives the default record (see
// encrypted_settings_file.h). kHostOnly when the file cannot be used (no key text, no access
// for reading and writing, a damaged file that cannot be kept aside); the file is then left as
// it is. `*note` receives what the log should say, when anything.
LoadOutcome LoadSettings(SettingsFile& file, SettingsRecord* record, std::string* note = nullptr);

// Writes the 2068 bytes of the record. A failed write keeps the previous file.
bool SaveSettings(SettingsFile& file, const SettingsRecord& record);

}  // namespace qx
