// The 164-byte machine profile sent in the Hello: processor organisation, clock, memory,
// operating-system version, language, public address and a fixed tag. This is the record and its
// byte layout only; machine_profile.h fills it from the machine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qx {

constexpr size_t kMachineProfileSize = 164;
constexpr size_t kPublicAddressSize = 80;
constexpr size_t kProfileTagSize = 56;
constexpr const char* kNoPublicAddress = "0.0.0.0";
constexpr const char* kProfileTag = "update";
// Every updater sends 2 at offset 100. The server records the byte but decides nothing by it,
// so it is a constant of the record, not something measured.
constexpr uint8_t kProfileFixedByte = 2;

// Byte offsets of the fields in the encoded profile (integers little-endian).
constexpr size_t kProcIdCountOffset = 0;
constexpr size_t kProcessorCountOffset = 4;
constexpr size_t kCpuClockOffset = 8;
constexpr size_t kPhysicalMemoryOffset = 12;
constexpr size_t kReservedOffset = 16;
constexpr size_t kPublicAddressOffset = 20;
constexpr size_t kFixedByteOffset = 100;
constexpr size_t kOsMajorOffset = 104;
constexpr size_t kOsMinorOffset = 105;
constexpr size_t kLanguageIdOffset = 106;
constexpr size_t kTagOffset = 108;

struct MachineProfile {
  uint32_t procIdCount = 0;
  uint32_t processorCount = 0;
  uint32_t cpuClockMHz = 0;
  uint32_t physicalMemoryMB = 0;
  uint32_t reserved = 0;
  char publicAddress[kPublicAddressSize] = {};  // NUL-terminated, zero behind the text
  uint8_t fixedByte = 0;
  uint8_t osMajor = 0;
  uint8_t osMinor = 0;
  uint16_t languageId = 0;
  char tag[kProfileTagSize] = {};  // NUL-terminated, zero behind the text
};

using EncodedProfile = std::array<uint8_t, kMachineProfileSize>;

EncodedProfile EncodeMachineProfile(const MachineProfile& profile);
// Decodes any 164 bytes; the text fields are cut at their last byte so they always end in NUL.
MachineProfile DecodeMachineProfile(const uint8_t* bytes);

// Stores `text` and its NUL in a text field, zero-filling behind it; false (field unchanged)
// when it does not fit.
bool SetProfileText(char* field, size_t field_size, const std::string& text);

// Stores the low 16 bits of the settings' language as the profile's language id.
void SetProfileLanguage(MachineProfile* profile, int32_t language);

}  // namespace qx
