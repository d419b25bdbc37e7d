// The host application's 2068-byte settings record. The updater interprets four fields (the
// installed version and the language) and carries every other byte through unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/coding.h"
#include "settings/region.h"
#include "settings/version.h"

namespace qx {

constexpr size_t kSettingsRecordSize = 2068;
constexpr int32_t kLanguageChinese = 2052;

// Field offsets; integers are little-endian.
constexpr size_t kVersionBuildOffset = 28;
constexpr size_t kVersionMajorOffset = 32;
constexpr size_t kVersionMinorOffset = 36;
constexpr size_t kLanguageOffset = 48;

struct SettingsRecord {
  uint8_t bytes[kSettingsRecordSize] = {};

  int32_t versionBuild() const { return ReadInt(kVersionBuildOffset); }
  int32_t versionMajor() const { return ReadInt(kVersionMajorOffset); }
  int32_t versionMinor() const { return ReadInt(kVersionMinorOffset); }
  int32_t language() const { return ReadInt(kLanguageOffset); }

  void setVersion(int32_t major, int32_t minor, int32_t build) {
    WriteInt(kVersionMajorOffset, major);
    WriteInt(kVersionMinorOffset, minor);
    WriteInt(kVersionBuildOffset, build);
  }
  void setLanguage(int32_t language) { WriteInt(kLanguageOffset, language); }

  // The version fields as one Version (a negative field reads as its 32-bit pattern).
  Version version() const {
    return Version{static_cast<uint32_t>(versionMajor()), static_cast<uint32_t>(versionMinor()),
                   static_cast<uint32_t>(versionBuild())};
  }
  void setVersion(const Version& version) {
    setVersion(static_cast<int32_t>(version.major), static_cast<int32_t>(version.minor),
               static_cast<int32_t>(version.build));
  }

 private:
  int32_t ReadInt(size_t offset) const { return static_cast<int32_t>(DecodeFixed32(bytes + offset)); }
  void WriteInt(size_t offset, int32_t value) { EncodeFixed32(bytes + offset, static_cast<uint32_t>(value)); }
};

// The record of a new installation: all zero but language 2052, version 0.00.0000.
SettingsRecord DefaultSettingsRecord();

// True when the record's language selects the Chinese texts.
inline bool IsChinese(const SettingsRecord& record) { return record.language() == kLanguageChinese; }

// The storage region a language asks first: the mainland for Chinese, Hong Kong for the rest.
inline Region RegionOfLanguage(int32_t language) {
  return language == kLanguageChinese ? Region::kChina : Region::kHongKong;
}

}  // namespace qx
