// The executable bit travels with CopyFileMode (POSIX file modes; Windows has none).
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs.h"
#include "support/temp_dir.h"

namespace qx::platform {
namespace {

using qx::testing::TempDir;
using qx::testing::WriteText;

TEST(FileSystemTest, FileModeIsCopied) {
  TempDir dir;
  std::string from = dir.File("from"), to = dir.File("to");
  WriteText(from, "old");
  WriteText(to, "new");
  std::filesystem::permissions(from, std::filesystem::perms::owner_all);
  ASSERT_TRUE(DefaultFileSystem()->CopyFileMode(from, to).ok());
  EXPECT_EQ(std::filesystem::status(to).permissions(), std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace qx::platform
