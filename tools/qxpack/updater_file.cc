/*
 * Judges from a few header bytes whether a buffer is a Windows or Linux executable, without
 * parsing the rest. The leading magic picks the path: MZ goes on to the PE header, whose machine
 * field must be one of three known processors, while ELF is accepted on its magic alone.
 */
#include "updater_file.h"

#include <cstring>

#include "platform/coding.h"

namespace qx::tools {
namespace {

// The MS-DOS header's pointer to the PE header, and the PE header's machine field after its
// four-byte signature.
constexpr size_t kPeHeaderPointer = 0x3C;
constexpr size_t kPeMachine = 4;
constexpr uint16_t kMachineI386 = 0x014C;
constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kMachineArm64 = 0xAA64;

// Testing `at` first and then subtracting keeps a huge offset, such as one read from the file,
// from wrapping a sum.
bool StartsWith(const std::vector<uint8_t>& bytes, size_t at, const char* magic, size_t size) {
  return bytes.size() >= at && bytes.size() - at >= size && std::memcmp(bytes.data() + at, magic, size) == 0;
}

std::string MachineName(uint16_t machine) {
  switch (machine) {
    case kMachineI386:
      return "x86";
    case kMachineAmd64:
      return "x64";
    case kMachineArm64:
      return "arm64";
    default:
      return "";
  }
}

bool CheckPe(const std::vector<uint8_t>& bytes, std::string* kind, std::string* error) {
  if (bytes.size() < kPeHeaderPointer + 4) {
    *error = "it ends inside its MS-DOS header";
    return false;
  }
  const uint32_t pe = DecodeFixed32(bytes.data() + kPeHeaderPointer);
  // StartsWith has shown pe to lie inside the buffer, so the subtraction cannot wrap. Six bytes
  // are needed from there: four of signature and two of machine.
  if (!StartsWith(bytes, pe, "PE\0\0", 4) || bytes.size() - pe < kPeMachine + 2) {
    *error = "it has an MS-DOS header but no PE header";
    return false;
  }
  const std::string machine = MachineName(DecodeFixed16(bytes.data() + pe + kPeMachine));
  if (machine.empty()) {
    *error = "its PE header names a processor Windows updaters do not run on";
    return false;
  }
  *kind = "Windows " + machine;
  return true;
}

}  // namespace

bool CheckUpdaterExecutable(const std::vector<uint8_t>& bytes, std::string* kind, std::string* error) {
  if (StartsWith(bytes, 0, "MZ", 2)) return CheckPe(bytes, kind, error);
  if (StartsWith(bytes, 0,
                 "\x7F"
                 "ELF",
                 4)) {
    *kind = "Linux ELF";
    return true;
  }
  *error = "it is neither a Windows (PE) nor a Linux (ELF) executable";
  return false;
}

}  // namespace qx::tools
