/*
 * Converts the machine profile to and from its fixed byte layout. Encoder and decoder go through
 * the same offset constants, so a field that moves or is added must change in both. Text fields
 * travel at full width, and SetProfileText prepares them.
 */
#include "link/profile_record.h"

#include <cstring>

#include "platform/coding.h"

namespace qx {
namespace {

void DecodeText(const uint8_t* in, char* field, size_t size) {
  std::memcpy(field, in, size);
  // A text that fills all 80 bytes without a NUL keeps its first 79.
  field[size - 1] = '\0';
}

}  // namespace

EncodedProfile EncodeMachineProfile(const MachineProfile& p) {
  // Starting from zeros matters: no field covers bytes 101 to 103, and they go out as 0.
  EncodedProfile out{};
  EncodeFixed32(&out[kProcIdCountOffset], p.procIdCount);
  EncodeFixed32(&out[kProcessorCountOffset], p.processorCount);
  EncodeFixed32(&out[kCpuClockOffset], p.cpuClockMHz);
  EncodeFixed32(&out[kPhysicalMemoryOffset], p.physicalMemoryMB);
  EncodeFixed32(&out[kReservedOffset], p.reserved);
  // Copies the whole field, including whatever stands behind the text.
  std::memcpy(&out[kPublicAddressOffset], p.publicAddress, kPublicAddressSize);
  out[kFixedByteOffset] = p.fixedByte;
  out[kOsMajorOffset] = p.osMajor;
  out[kOsMinorOffset] = p.osMinor;
  EncodeFixed16(&out[kLanguageIdOffset], p.languageId);
  std::memcpy(&out[kTagOffset], p.tag, kProfileTagSize);
  return out;
}

MachineProfile DecodeMachineProfile(const uint8_t* in) {
  MachineProfile p;
  p.procIdCount = DecodeFixed32(in + kProcIdCountOffset);
  p.processorCount = DecodeFixed32(in + kProcessorCountOffset);
  p.cpuClockMHz = DecodeFixed32(in + kCpuClockOffset);
  p.physicalMemoryMB = DecodeFixed32(in + kPhysicalMemoryOffset);
  p.reserved = DecodeFixed32(in + kReservedOffset);
  DecodeText(in + kPublicAddressOffset, p.publicAddress, kPublicAddressSize);
  p.fixedByte = in[kFixedByteOffset];
  p.osMajor = in[kOsMajorOffset];
  p.osMinor = in[kOsMinorOffset];
  p.languageId = DecodeFixed16(in + kLanguageIdOffset);
  DecodeText(in + kTagOffset, p.tag, kProfileTagSize);
  return p;
}

bool SetProfileText(char* field, size_t field_size, const std::string& text) {
  // Equality is refused too, since the NUL needs a byte: the 56-byte tag holds at most 55
  // characters.
  if (text.size() >= field_size) return false;
  std::memset(field, 0, field_size);
  std::memcpy(field, text.data(), text.size());
  return true;
}

void SetProfileLanguage(MachineProfile* profile, int32_t language) {
  // The conversion is modulo 65536, so -1 becomes 65535.
  profile->languageId = static_cast<uint16_t>(language);
}

}  // namespace qx
