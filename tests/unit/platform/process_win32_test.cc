// The Windows process service: a crashed program's wait ends with the fault's code.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "platform/process.h"
#include "support/emulation.h"
#include "support/temp_dir.h"
#include "unit/platform/child_program.h"

namespace qx::platform {
namespace {

using qx::testing::InFolder;
using qx::testing::InstallChildProgram;
using qx::testing::TempDir;
using qx::testing::WriteText;

// The updater waits for the host application; a host that crashes must end that wait, with the
// fault's code rather than a code a clean exit could give.
TEST(Win32ProcessTest, AProgramThatCrashesEndsTheWaitWithTheFaultsCode) {
  TempDir dir;
  InstallChildProgram(dir, "Quarrytone.exe");
  WriteText(dir.File("crash"), "");
  DWORD code = 0;
  InFolder(dir, [&] {
    std::unique_ptr<ChildProcess> child = StartProgram("Quarrytone.exe", {});
    ASSERT_NE(child, nullptr);
    code = static_cast<DWORD>(child->Wait());
  });
  EXPECT_FALSE(std::filesystem::exists(dir.File("ran.txt")));
  EXPECT_EQ(code & 0xC0000000u, 0xC0000000u) << "an error status, got 0x" << std::hex << code;
  if (qx::testing::MemoryFaultsAreMisreported()) {
    GTEST_SKIP() << qx::testing::kMemoryFaultsMisreported << "; got 0x" << std::hex << code;
  }
  EXPECT_EQ(code, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION)) << "got 0x" << std::hex << code;
}

// How the probation of a new version tells a crash from an exit: the wait's end says so, with
// the status named for the log, for an access violation and a fast-fail alike; a clean exit
// with any code is no crash.
TEST(Win32ProcessTest, TheEndOfACrashedProgramIsReportedAsACrash) {
  struct Case {
    const char* file;
    bool crashed;
    DWORD code;
    const char* named;
  };
  const Case cases[] = {
      {nullptr, false, 7, "exit code 7"},
      {"crash", true, EXCEPTION_ACCESS_VIOLATION, "(access violation)"},
      {"fastfail", true, 0xC0000409u, "(fast-fail)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "clean exit");
    TempDir dir;
    InstallChildProgram(dir, "Quarrytone.exe");
    if (c.file) WriteText(dir.File(c.file), "");
    ProgramEnd end;
    InFolder(dir, [&] {
      std::unique_ptr<ChildProcess> child = StartProgram("Quarrytone.exe", {});
      ASSERT_NE(child, nullptr);
      end = child->WaitForEnd();
    });
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.crashed, c.crashed) << end.description;
    if (c.crashed && qx::testing::MemoryFaultsAreMisreported()) continue;  // a crash, but not its own code
    EXPECT_EQ(static_cast<DWORD>(end.exitCode), c.code) << end.description;
    EXPECT_NE(end.description.find(c.named), std::string::npos) << end.description;
  }
}

}  // namespace
}  // namespace qx::platform
