#include "settings/settings_store.h"

#include <algorithm>

namespace qx {

LoadOutcome LoadSettings(SettingsFile& file, SettingsRecord* record) {
  if (!file.Exists()) {
    *record = DefaultSettingsRecord();
    // A folder that refuses the file still gets a run with the record in memory.
    file.Write(record->bytes, kSettingsRecordSize);
    return LoadOutcome::kGoOn;
  }
  std::vector<uint8_t> plain;
  if (!file.Read(&plain)) return LoadOutcome::kEndRun;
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
