// update.state planted as something other than a small plain file: a FIFO (which would keep the
// updater waiting for a writer), a link (never written through), a folder, a file too large.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "state/updater_state.h"
#include "support/temp_dir.h"

namespace qx {
namespace {

using qx::testing::TempDir;

UpdaterState OneState() {
  UpdaterState state;
  state.hasFloor = true;
  state.floor = {2, 6, 0};
  return state;
}

TEST(UpdaterStateTest, OnlyAPlainFileOfASmallSizeIsRead) {
  TempDir dir;
  platform::FileSystem& fs = *platform::DefaultFileSystem();
  const std::string path = dir.File("update.state");
  UpdaterState read;
  EXPECT_TRUE(ReadUpdaterState(fs, path, &read).IsNotFound());

  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(ReadUpdaterState(fs, path, &read).ok()) << "a FIFO is refused without waiting for a writer";
  std::filesystem::remove(path);

  // A link planted under the name is never written through: the new state replaces the link.
  qx::testing::WriteBytes(dir.File("elsewhere"), {'k', 'e', 'p', 't'});
  std::filesystem::create_symlink(dir.File("elsewhere"), path);
  EXPECT_FALSE(ReadUpdaterState(fs, path, &read).ok()) << "what the link points at is no state";
  ASSERT_TRUE(WriteUpdaterState(fs, path, OneState()).ok());
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(qx::testing::ReadBytes(dir.File("elsewhere")), (std::vector<uint8_t>{'k', 'e', 'p', 't'}));
  std::filesystem::remove(path);

  std::filesystem::create_directory(path);
  EXPECT_FALSE(ReadUpdaterState(fs, path, &read).ok());
  std::filesystem::remove(path);

  qx::testing::WriteBytes(path, std::vector<uint8_t>(kUpdaterStateLimit + 1, 'x'));
  EXPECT_FALSE(ReadUpdaterState(fs, path, &read).ok());
  EXPECT_TRUE(ReadUpdaterState(fs, path, &read).IsTooLarge()) << "refused by size, before decoding";
}

}  // namespace
}  // namespace qx
