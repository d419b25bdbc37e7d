#include "link/profile_record.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/coding.h"

namespace qx {
namespace {

uint32_t U32At(const EncodedProfile& bytes, size_t offset) { return DecodeFixed32(&bytes[offset]); }

MachineProfile SampleProfile() {
  MachineProfile p;
  p.procIdCount = 2;
  p.processorCount = 4;
  p.cpuClockMHz = 2995;
  p.physicalMemoryMB = 16384;
  SetProfileText(p.publicAddress, kPublicAddressSize, kNoPublicAddress);
  p.fixedByte = kProfileFixedByte;
  p.osMajor = 10;
  p.osMinor = 0;
  p.languageId = 2052;
  SetProfileText(p.tag, kProfileTagSize, kProfileTag);
  return p;
}

TEST(ProfileRecord, FieldsSitAtTheirOffsetsLittleEndian) {
  EncodedProfile bytes = EncodeMachineProfile(SampleProfile());
  EXPECT_EQ(U32At(bytes, 0), 2u);
  EXPECT_EQ(U32At(bytes, 4), 4u);
  EXPECT_EQ(U32At(bytes, 8), 2995u);
  EXPECT_EQ(bytes[8], 0xB3);
  EXPECT_EQ(bytes[9], 0x0B);
  EXPECT_EQ(U32At(bytes, 12), 16384u);
  EXPECT_EQ(U32At(bytes, 16), 0u);
  EXPECT_EQ(std::memcmp(&bytes[20], "0.0.0.0", 8), 0);
  for (size_t i = 28; i < 100; ++i) EXPECT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(bytes[100], 2);
  EXPECT_EQ(bytes[101], 0);
  EXPECT_EQ(bytes[102], 0);
  EXPECT_EQ(bytes[103], 0);
  EXPECT_EQ(bytes[104], 10);
  EXPECT_EQ(bytes[105], 0);
  EXPECT_EQ(bytes[106], 0x04);
  EXPECT_EQ(bytes[107], 0x08);
  EXPECT_EQ(std::memcmp(&bytes[108], "update", 7), 0);
  for (size_t i = 115; i < kMachineProfileSize; ++i) EXPECT_EQ(bytes[i], 0) << i;
}

TEST(ProfileRecord, DecodeGivesBackWhatWasEncodedAndAlwaysEndsTexts) {
  MachineProfile p = SampleProfile();
  EncodedProfile bytes = EncodeMachineProfile(p);
  MachineProfile back = DecodeMachineProfile(bytes.data());
  EXPECT_EQ(EncodeMachineProfile(back), bytes);

  EncodedProfile garbage;
  garbage.fill(0x41);
  MachineProfile odd = DecodeMachineProfile(garbage.data());
  EXPECT_EQ(std::strlen(odd.publicAddress), kPublicAddressSize - 1);
  EXPECT_EQ(std::strlen(odd.tag), kProfileTagSize - 1);
}

TEST(ProfileRecord, TextThatDoesNotFitLeavesTheFieldAlone) {
  MachineProfile p;
  SetProfileText(p.publicAddress, kPublicAddressSize, "198.51.100.7");
  EXPECT_FALSE(SetProfileText(p.publicAddress, kPublicAddressSize, std::string(kPublicAddressSize, 'x')));
  EXPECT_STREQ(p.publicAddress, "198.51.100.7");
  EXPECT_TRUE(SetProfileText(p.publicAddress, kPublicAddressSize, std::string(kPublicAddressSize - 1, 'y')));
  EXPECT_EQ(std::strlen(p.publicAddress), kPublicAddressSize - 1);
  EXPECT_TRUE(SetProfileText(p.publicAddress, kPublicAddressSize, "1.2.3.4"));
  for (size_t i = 8; i < kPublicAddressSize; ++i) EXPECT_EQ(p.publicAddress[i], 0) << i;
}

}  // namespace
}  // namespace qx
