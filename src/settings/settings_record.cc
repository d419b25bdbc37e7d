#include "settings/settings_record.h"

namespace qx {

SettingsRecord DefaultSettingsRecord() {
  SettingsRecord record;
  record.setLanguage(kLanguageChinese);
  return record;
}

SettingsRecord& TheSettingsRecord() {
  static SettingsRecord record;
  return record;
}

}  // namespace qx
