// Update.exe as a real process in a temporary installation folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using qx::testing::Child;
using qx::testing::Eventually;
using qx::testing::Headless;
using qx::testing::ReadBytes;
using qx::testing::TempDir;
using qx::testing::WriteText;

const std::string kUpdater = std::string(QX_BIN_DIR) + "/Update.exe";

// An installation whose update server never answers (nothing listens on its port), so the
// updater stays in its run until it is stopped.
void PrepareSilentInstallation(const TempDir& dir) {
  WriteText(dir.File("update.ini"),
            "[server]\nhost = 127.0.0.1\nport = 1\n"
            "[settings_file]\nkey_text = 31415926\n");
}

// The tests use this file as the sign that an updater has started. PrepareSilentInstallation
// writes only update.ini, so config.cfg can come only from the process under test.
bool SettingsFileExists(const TempDir& dir) { return std::filesystem::exists(dir.File("config.cfg")); }

TEST(RunProcessTest, ASecondUpdaterOfTheSameFolderEndsAtOnceAndTouchesNothing) {
  TempDir dir;
  PrepareSilentInstallation(dir);
  // The folder is declared before the process, so on leaving the test the Child is destroyed first
  // and the folder after it.
  Child first(kUpdater, {}, Headless(dir.path().string()));
  ASSERT_TRUE(Eventually([&] { return SettingsFileExists(dir); })) << "the first updater never started";
  // Taken while only the first updater runs. The byte comparison below then shows any rewrite by
  // the second one, even one that keeps the length.
  std::vector<uint8_t> before = ReadBytes(dir.File("config.cfg"));

  Child second(kUpdater, {}, Headless(dir.path().string()));
  // The first updater is still in its run here, so exit code 0 is the result of meeting a running
  // one. A second updater that stayed would give no exit code within 20 s and fail the comparison.
  EXPECT_EQ(second.WaitFor(20s), 0);
  EXPECT_EQ(ReadBytes(dir.File("config.cfg")), before);
  // A wait of 0 ms just asks for the present state: an empty result means the process has not
  // ended.
  EXPECT_FALSE(first.WaitFor(0ms).has_value()) << "the first updater must go on";
}

TEST(RunProcessTest, AnUpdaterOfAnotherFolderIsNotBlocked) {
  TempDir one, other;
  PrepareSilentInstallation(one);
  PrepareSilentInstallation(other);
  Child first(kUpdater, {}, Headless(one.path().string()));
  ASSERT_TRUE(Eventually([&] { return SettingsFileExists(one); }));
  Child second(kUpdater, {}, Headless(other.path().string()));
  EXPECT_TRUE(Eventually([&] { return SettingsFileExists(other); }));
  EXPECT_FALSE(second.WaitFor(0ms).has_value());
}

TEST(RunProcessTest, WithoutConfigTheDefaultRecordIsCreated) {
  TempDir dir;
  PrepareSilentInstallation(dir);
  Child updater(kUpdater, {}, Headless(dir.path().string()));
  ASSERT_TRUE(Eventually([&] { return SettingsFileExists(dir); }));
  // Stopped before the read, so the updater cannot be writing the file while its bytes are taken.
  updater.Kill();
  EXPECT_FALSE(ReadBytes(dir.File("config.cfg")).empty());
}

}  // namespace
}  // namespace qx
