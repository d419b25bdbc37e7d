/*
 * Starts from zeroed bytes and sets only the language field.
 */
#include "settings/settings_record.h"

namespace qx {

SettingsRecord DefaultSettingsRecord() {
  SettingsRecord record;
  record.setLanguage(kLanguageChinese);
  return record;
}

}  // namespace qx
