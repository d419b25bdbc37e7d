#include "platform/process.h"

#include <cstdio>

namespace qx::platform {
namespace {

struct NamedStatus {
  uint32_t code;
  const char* name;
};

// The crash statuses a support engineer meets most; others are shown by number alone.
constexpr NamedStatus kCrashNames[] = {
    {0xC0000005u, "access violation"},
    {0xC000001Du, "illegal instruction"},
    {0xC0000025u, "noncontinuable exception"},
    {0xC000008Cu, "array bounds exceeded"},
    {0xC000008Eu, "float divide by zero"},
    {0xC0000094u, "integer divide by zero"},
    {0xC0000096u, "privileged instruction"},
    {0xC00000FDu, "stack overflow"},
    {0xC0000135u, "a DLL was not found"},
    {0xC0000139u, "an entry point was not found"},
    {0xC0000142u, "a DLL failed to initialise"},
    {0xC0000374u, "heap corruption"},
    {0xC0000409u, "fast-fail"},
};

constexpr uint32_t kSeverityMask = 0xC0000000u;
constexpr uint32_t kSeverityError = 0xC0000000u;
constexpr uint32_t kCustomerBit = 0x20000000u;
constexpr uint32_t kFacilityMask = 0x0FFF0000u;
constexpr uint32_t kControlCExit = 0xC000013Au;

}  // namespace

ProgramEnd ChildProcess::WaitForEnd() {
  ProgramEnd end;
  end.exitCode = Wait();
  end.description = "exit code " + std::to_string(end.exitCode);
  return end;
}

bool IsCrashStatus(uint32_t exitCode) {
  return (exitCode & kSeverityMask) == kSeverityError && (exitCode & kCustomerBit) == 0 &&
         (exitCode & kFacilityMask) == 0 && exitCode != kControlCExit;
}

std::string DescribeExitStatus(uint32_t exitCode) {
  if (!IsCrashStatus(exitCode)) return "exit code " + std::to_string(static_cast<int32_t>(exitCode));
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(exitCode));
  std::string text = std::string("exit code ") + hex;
  for (const NamedStatus& named : kCrashNames) {
    if (named.code == exitCode) return text + " (" + named.name + ")";
  }
  return text + " (a crash)";
}

}  // namespace qx::platform
