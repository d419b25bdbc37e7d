#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "platform/process.h"
#include "support/emulation.h"
#include "support/temp_dir.h"

namespace qx::platform {
namespace {

using qx::testing::ReadBytes;
using qx::testing::TempDir;
using qx::testing::WriteText;

const std::filesystem::path kChild = std::filesystem::path(QX_BIN_DIR) / "platform_child.exe";

// Runs `body` with the working directory set to `dir`.
template <typename Body>
void InFolder(const TempDir& dir, Body body) {
  std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  body();
  std::filesystem::current_path(previous);
}

std::string ReadText(const std::string& path) {
  std::vector<uint8_t> bytes = ReadBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

TEST(ProcessTest, StartsTheProgramFromTheWorkingFolderAndWaitsForIt) {
  TempDir dir;
  std::filesystem::copy_file(kChild, dir.path() / "Quarrytone.exe");
  InFolder(dir, [&] {
    std::unique_ptr<ChildProcess> child = StartProgram("Quarrytone.exe", {});
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->Wait(), 7);
    EXPECT_EQ(child->Wait(), 7) << "a second wait gives the same code";
  });
  EXPECT_FALSE(ReadText(dir.File("ran.txt")).empty());
}

// The updater waits for the host application; a host that crashes must end that wait, with the
// fault's code rather than a code a clean exit could give.
TEST(ProcessTest, AProgramThatCrashesEndsTheWaitWithTheFaultsCode) {
  TempDir dir;
  std::filesystem::copy_file(kChild, dir.path() / "Quarrytone.exe");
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

TEST(ProcessTest, AMissingOrNonExecutableProgramIsNotStarted) {
  TempDir dir;
  WriteText(dir.File("plain.exe"), "not a program");
  std::filesystem::copy_file(kChild, dir.path() / "child.exe");
  InFolder(dir, [&] {
    EXPECT_EQ(StartProgram("Quarrytone.exe", {}), nullptr);
    EXPECT_EQ(StartProgram("plain.exe", {}), nullptr);
    // No default extension is added.
    EXPECT_EQ(StartProgram("child", {}), nullptr);
  });
}

TEST(ProcessTest, TheProgramIsNotLookedUpOnThePath) {
  TempDir dir;
  // cmd.exe exists in the system folder but not in this one.
  InFolder(dir, [&] { EXPECT_EQ(StartProgram("cmd.exe", {}), nullptr); });
}

TEST(ProcessTest, TheProgramRunsWithTheGivenAffinity) {
  TempDir dir;
  std::filesystem::copy_file(kChild, dir.path() / "affinity.exe");
  InFolder(dir, [&] {
    std::unique_ptr<ChildProcess> child = StartProgram("affinity.exe", {0});
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->Wait(), 7);
  });
  EXPECT_EQ(ReadText(dir.File("ran.txt")), "1");
}

TEST(ProcessTest, TheWorkingDirectoryIsAbsolute) {
  TempDir dir;
  InFolder(dir, [&] {
    EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::u8path(WorkingDirectory()), dir.path()));
  });
}

}  // namespace
}  // namespace qx::platform
