// The settings record's layout: field offsets, byte order and the default record.
#include "settings/settings_record.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

TEST(SettingsRecord, DefaultIsZeroButLanguage2052) {
  SettingsRecord record = DefaultSettingsRecord();
  for (size_t i = 0; i < kSettingsRecordSize; ++i) {
    // 2052 is 0x0804, stored lowest byte first, so 0x04 is at offset 48 and 0x08 at 49.
    const uint8_t expected = i == 48 ? 0x04 : i == 49 ? 0x08 : 0;
    ASSERT_EQ(record.bytes[i], expected) << i;
  }
  EXPECT_EQ(record.language(), 2052);
  EXPECT_TRUE(IsChinese(record));
  EXPECT_EQ(record.versionMajor(), 0);
  EXPECT_EQ(record.versionMinor(), 0);
  EXPECT_EQ(record.versionBuild(), 0);
}

TEST(SettingsRecord, FieldsAtTheirOffsetsLittleEndian) {
  SettingsRecord record;
  // The arguments are major, minor, build, but the build is stored first, at offset 28. The -2 is
  // stored in two's complement as FE FF FF FF.
  record.setVersion(0x01020304, 5, -2);
  record.setLanguage(1033);
  const std::pair<size_t, std::vector<uint8_t>> expected[] = {
      {28, {0xFE, 0xFF, 0xFF, 0xFF}},  // build first
      {32, {0x04, 0x03, 0x02, 0x01}},  // major
      {36, {0x05, 0x00, 0x00, 0x00}},  // minor
      {48, {0x09, 0x04, 0x00, 0x00}},  // language
  };
  size_t touched = 0;
  for (const auto& [offset, bytes] : expected) {
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(record.bytes[offset + k], bytes[k]) << offset + k;
    touched += 4;
  }
  size_t nonZero = 0;
  for (uint8_t b : record.bytes) nonZero += b != 0;
  // Catches writes outside the four fields: they cover 16 bytes, and the values used here make 11
  // of them non-zero. This relies on a new record starting out as zeros.
  EXPECT_LE(nonZero, touched);
  EXPECT_EQ(record.versionBuild(), -2);
  EXPECT_EQ(record.versionMajor(), 0x01020304);
  EXPECT_EQ(record.versionMinor(), 5);
  EXPECT_FALSE(IsChinese(record));
}

}  // namespace
}  // namespace qx
