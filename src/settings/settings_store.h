// Loading and saving the settings record through config.cfg.
#pragma once

#include "settings/settings_file.h"
#include "settings/settings_record.h"

namespace qx {

enum class LoadOutcome { kGoOn, kEndRun };

// No file: the default record, written at once. A file: its first 2068 plain bytes (a shorter
// file leaves the rest zero), and the file is written again in its stored form (a fresh seed
// at every write). A file that does not decrypt gives its raw bytes (see
// encrypted_settings_file.h). kEndRun when the file exists but cannot be read.
LoadOutcome LoadSettings(SettingsFile& file, SettingsRecord* record);

// Writes the 2068 bytes of the record. A failed write keeps the previous file.
bool SaveSettings(SettingsFile& file, const SettingsRecord& record);

}  // namespace qx
