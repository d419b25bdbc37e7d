// How a POSIX child ended: a normal exit with any code is no crash, an end by a fault signal is,
// and an end by a signal someone sent (SIGTERM, SIGKILL) is not.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process.h"
#include "support/temp_dir.h"
#include "unit/platform/child_program.h"

namespace qx::platform {
namespace {

using qx::testing::InFolder;
using qx::testing::TempDir;
using qx::testing::WriteText;

ProgramEnd EndOfScript(const std::string& body) {
  TempDir dir;
  WriteText(dir.File("host"), "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(dir.File("host"), std::filesystem::perms::owner_all);
  ProgramEnd end;
  InFolder(dir, [&] {
    std::unique_ptr<ChildProcess> child = StartProgram("host", {});
    ASSERT_NE(child, nullptr);
    end = child->WaitForEnd();
    EXPECT_EQ(child->WaitForEnd().description, end.description) << "a second wait gives the same end";
  });
  return end;
}

TEST(PosixProcessTest, TheEndSaysWhetherTheOsReportsACrash) {
  struct Case {
    const char* script;
    bool exited;
    bool crashed;
    const char* description;
  };
  const Case cases[] = {
      {"exit 0", true, false, "exit code 0"},
      {"exit 1", true, false, "exit code 1"},
      {"exit 139", true, false, "exit code 139"},
      {"kill -SEGV $$", false, true, "signal 11 (SIGSEGV)"},
      {"kill -ABRT $$", false, true, "signal 6 (SIGABRT)"},
      {"kill -BUS $$", false, true, "signal 7 (SIGBUS)"},
      {"kill -ILL $$", false, true, "signal 4 (SIGILL)"},
      {"kill -FPE $$", false, true, "signal 8 (SIGFPE)"},
      {"kill -TERM $$", false, false, "signal 15"},
      {"kill -KILL $$", false, false, "signal 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const ProgramEnd end = EndOfScript(c.script);
    EXPECT_EQ(end.exited, c.exited);
    EXPECT_EQ(end.crashed, c.crashed);
    EXPECT_EQ(end.description, c.description);
  }
}

}  // namespace
}  // namespace qx::platform
