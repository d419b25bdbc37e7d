#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace qx::platform {
namespace {

using qx::testing::TempDir;
using qx::testing::WriteText;

// Runs `body` with the working directory set to `dir`.
template <typename Body>
void InFolder(const TempDir& dir, Body body) {
  std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  body();
  std::filesystem::current_path(previous);
}

void WriteScript(const std::string& path, const std::string& body) {
  WriteText(path, "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

TEST(ProcessTest, StartsTheProgramFromTheWorkingFolderAndWaitsForIt) {
  TempDir dir;
  WriteScript(dir.File("Quarrytone.exe"), "sleep 0.2; echo ran > ran.txt; exit 7");
  InFolder(dir, [&] {
    std::unique_ptr<ChildProcess> child = StartProgram("Quarrytone.exe", {});
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->Wait(), 7);
  });
  EXPECT_TRUE(std::filesystem::exists(dir.File("ran.txt")));
}

TEST(ProcessTest, AMissingOrNonExecutableProgramIsNotStarted) {
  TempDir dir;
  WriteText(dir.File("plain.exe"), "not a program");
  InFolder(dir, [&] {
    EXPECT_EQ(StartProgram("Quarrytone.exe", {}), nullptr);
    EXPECT_EQ(StartProgram("plain.exe", {}), nullptr);
  });
}

TEST(ProcessTest, TheProgramIsNotLookedUpOnThePath) {
  TempDir dir;
  // "true" exists on the search path but not in the folder.
  InFolder(dir, [&] { EXPECT_EQ(StartProgram("true", {}), nullptr); });
}

TEST(ProcessTest, TheProgramRunsWithTheGivenAffinity) {
  TempDir dir;
  WriteScript(dir.File("affinity.exe"), "grep Cpus_allowed_list /proc/self/status > cpus.txt");
  InFolder(dir, [&] {
    std::unique_ptr<ChildProcess> child = StartProgram("affinity.exe", {0});
    ASSERT_NE(child, nullptr);
    child->Wait();
  });
  std::vector<uint8_t> text = qx::testing::ReadBytes(dir.File("cpus.txt"));
  EXPECT_EQ(std::string(text.begin(), text.end()), "Cpus_allowed_list:\t0\n");
}

}  // namespace
}  // namespace qx::platform
