#include "settings/settings_store.h"

#include <algorithm>

namespace qx {

LoadOutcome LoadSettings(SettingsFile& file, SettingsRecord* record, std::string* note) {
  std::string ignored;
  if (note == nullptr) note = &ignored;
  note->clear();
  const platform::Status usable = file.CheckUsable();
  if (!usable.ok()) {
    *note = usable.message();
    return LoadOutcome::kHostOnly;
  }
  if (!file.Exists()) {
    *record = DefaultSettingsRecord();
    // A folder that refuses the file still gets a run with the record in memory.
    file.Write(record->bytes, kSettingsRecordSize);
    return LoadOutcome::kGoOn;
  }
  std::vector<uint8_t> plain;
  switch (file.Read(&plain, note)) {
    case SettingsReadResult::kRead:
      break;
    case SettingsReadResult::kDamaged:
      *record = DefaultSettingsRecord();
      file.Write(record->bytes, kSettingsRecordSize);
      return LoadOutcome::kGoOn;
    case SettingsReadResult::kUnusable:
      return LoadOutcome::kHostOnly;
  }
  *record = SettingsRecord{};
  std::copy_n(plain.begin(), std::min(plain.size(), kSettingsRecordSize), record->bytes);
  // The whole content is written back, excess included; the next save keeps only the record.
  file.Write(plain.data(), plain.size());
  return LoadOutcome::kGoOn;
}

bool SaveSettings(SettingsFile& file, const SettingsRecord& record) {
  return file.Write(record.bytes, kSettingsRecordSize);
}

}  // namespace qx
