// Which Windows exit codes are crashes: the system's error statuses, not codes a program may
// choose for itself (-1, a customer status) nor the user's Ctrl+C.
#include <gtest/gtest.h>

#include "platform/process.h"

namespace qx::platform {
namespace {

TEST(ProcessStatusTest, OnlyTheSystemsErrorStatusesAreCrashes) {
  struct Case {
    uint32_t code;
    bool crash;
    const char* description;
  };
  const Case cases[] = {
      {0, false, "exit code 0"},
      {1, false, "exit code 1"},
      {0xFFFFFFFFu, false, "exit code -1"},
      {0xE06D7363u, false, "exit code -529697949"},   // a customer code
      {0xC000013Au, false, "exit code -1073741510"},  // Ctrl+C
      {0x80000003u, false, "exit code -2147483645"},  // a warning, not an error
      {0xC0000005u, true, "exit code 0xC0000005 (access violation)"},
      {0xC00000FDu, true, "exit code 0xC00000FD (stack overflow)"},
      {0xC0000374u, true, "exit code 0xC0000374 (heap corruption)"},
      {0xC000001Du, true, "exit code 0xC000001D (illegal instruction)"},
      {0xC0000142u, true, "exit code 0xC0000142 (a DLL failed to initialise)"},
      {0xC0000409u, true, "exit code 0xC0000409 (fast-fail)"},
      {0xC0000017u, true, "exit code 0xC0000017 (a crash)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(IsCrashStatus(c.code), c.crash);
    EXPECT_EQ(DescribeExitStatus(c.code), c.description);
  }
}

}  // namespace
}  // namespace qx::platform
