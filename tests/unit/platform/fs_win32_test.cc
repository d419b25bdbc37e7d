// The Windows file service: a folder has no file size; exclusive creation, the replacing rename
// over a hidden file, and a read-only file.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "platform/fs.h"
#include "support/temp_dir.h"

namespace qx::platform {
namespace {

using qx::testing::ReadBytes;
using qx::testing::TempDir;
using qx::testing::WriteText;

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST(Win32FileSystemTest, AFolderHasNoFileSize) {
  TempDir dir;
  uint64_t size = 77;
  const Status status = DefaultFileSystem()->GetFileSize(dir.path().string(), &size);
  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(status.IsNotFound());
}

TEST(Win32FileSystemTest, NewFilesAreExclusiveAndAReadOnlyFileIsLeftAlone) {
  TempDir dir;
  FileSystem* fs = DefaultFileSystem();
  const std::string path = dir.File("config.cfg");
  WriteText(path, "old");
  std::unique_ptr<WritableFile> file;
  EXPECT_TRUE(fs->NewWritableFile(path, &file).IsAlreadyExists());
  EXPECT_EQ(ReadBytes(path), Bytes("old"));

  // A hidden file is replaced in place (ReplaceFileW; whether the attribute travels is the
  // system's part, which Wine does not play).
  ASSERT_TRUE(
      SetFileAttributesW(dir.path().wstring().append(L"\\config.cfg").c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(WriteFileAtomically(*fs, path, "new", 3).ok());
  EXPECT_EQ(ReadBytes(path), Bytes("new"));

  // A read-only file is left alone.
  EXPECT_TRUE(fs->CheckReadWrite(path).ok());
  ASSERT_TRUE(
      SetFileAttributesW(dir.path().wstring().append(L"\\config.cfg").c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(fs->CheckReadWrite(path).ok());
  SetFileAttributesW(dir.path().wstring().append(L"\\config.cfg").c_str(), FILE_ATTRIBUTE_NORMAL);
}

}  // namespace
}  // namespace qx::platform
