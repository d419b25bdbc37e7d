// The process service as every build has it: a program started from the working folder and
// waited for, never looked up on the search path nor given a default extension, started with
// the affinity asked for, waited for within a bound; its own program file; the working directory.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "unit/platform/child_program.h"

namespace qx::platform {
namespace {

using qx::testing::InFolder;
using qx::testing::InstallChildProgram;
using qx::testing::ReadText;
using qx::testing::TempDir;
using qx::testing::WriteText;

TEST(ProcessTest, StartsTheProgramFromTheWorkingFolderAndWaitsForIt) {
  TempDir dir;
  InstallChildProgram(dir, "Quarrytone.exe");
  InFolder(dir, [&] {
    std::unique_ptr<ChildProcess> child = StartProgram("Quarrytone.exe", {});
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->Wait(), 7);
    EXPECT_EQ(child->Wait(), 7) << "a second wait gives the same code";
  });
  EXPECT_FALSE(ReadText(dir.File("ran.txt")).empty());
}

TEST(ProcessTest, AProgramStartedWithAnArgumentIsWaitedForWithinABound) {
  TempDir dir;
  InstallChildProgram(dir, "Quarrytone.exe");
  InFolder(dir, [&] {
    std::unique_ptr<ChildProcess> child = StartProgramWithArgument("Quarrytone.exe", "--self-check");
    ASSERT_NE(child, nullptr);
    int code = -1;
    ASSERT_TRUE(child->WaitAtMost(60000, &code));
    EXPECT_EQ(code, 7);
    EXPECT_EQ(child->Wait(), 7);
    EXPECT_EQ(StartProgramWithArgument("missing.exe", "--self-check"), nullptr);
  });
  EXPECT_FALSE(ReadText(dir.File("ran.txt")).empty());
}

TEST(ProcessTest, TheOwnProgramFileIsFoundByItsAbsolutePath) {
  const std::filesystem::path own = OwnExecutablePath();
  EXPECT_TRUE(own.is_absolute()) << own;
  EXPECT_TRUE(std::filesystem::is_regular_file(own)) << own;
  EXPECT_NE(own.filename().string().find("platform"), std::string::npos) << own;
}

TEST(ProcessTest, AMissingOrNonExecutableProgramIsNotStarted) {
  TempDir dir;
  WriteText(dir.File("plain.exe"), "not a program");
  InstallChildProgram(dir, "child.exe");
  InFolder(dir, [&] {
    EXPECT_EQ(StartProgram("Quarrytone.exe", {}), nullptr);
    EXPECT_EQ(StartProgram("plain.exe", {}), nullptr);
    // No default extension is added.
    EXPECT_EQ(StartProgram("child", {}), nullptr);
  });
}

TEST(ProcessTest, TheProgramIsNotLookedUpOnThePath) {
  TempDir dir;
  InFolder(dir, [&] { EXPECT_EQ(StartProgram(qx::testing::kProgramOnThePath, {}), nullptr); });
}

TEST(ProcessTest, TheProgramRunsWithTheGivenAffinity) {
  TempDir dir;
  InstallChildProgram(dir, "affinity.exe");
  InFolder(dir, [&] {
    std::unique_ptr<ChildProcess> child = StartProgram("affinity.exe", {0});
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->Wait(), 7);
  });
  EXPECT_EQ(ReadText(dir.File("ran.txt")), "0");
}

TEST(ProcessTest, TheWorkingDirectoryIsAbsolute) {
  TempDir dir;
  InFolder(dir, [&] {
    EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::u8path(WorkingDirectory()), dir.path()));
  });
}

}  // namespace
}  // namespace qx::platform
