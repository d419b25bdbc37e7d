// The Windows file service's appending, sizes, folder listings, exclusive creation and the
// replacing rename, and a read-only file.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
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

Status AppendText(const std::string& path, const std::string& text, uint64_t* size_before) {
  std::unique_ptr<WritableFile> file;
  Status status = DefaultFileSystem()->NewAppendableFile(path, &file, size_before);
  if (!status.ok()) return status;
  status = file->Append(text.data(), text.size());
  if (!status.ok()) return status;
  status = file->Sync();
  if (!status.ok()) return status;
  return file->Close();
}

TEST(Win32FileSystemTest, AnAppendableFileIsCreatedThenWrittenAtItsEnd) {
  TempDir dir;
  const std::string path = dir.File("partial.bin");
  uint64_t size = 99;
  ASSERT_TRUE(AppendText(path, "first ", &size).ok());
  EXPECT_EQ(size, 0u) << "created";
  ASSERT_TRUE(AppendText(path, "second", &size).ok());
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(ReadBytes(path), Bytes("first second"));

  // A piece of several MiB lands whole after the rest.
  const std::string large(3 * 1024 * 1024 + 5, 'x');
  ASSERT_TRUE(AppendText(path, large, &size).ok());
  EXPECT_EQ(size, 12u);
  uint64_t total = 0;
  ASSERT_TRUE(DefaultFileSystem()->GetFileSize(path, &total).ok());
  EXPECT_EQ(total, 12u + large.size());
}

TEST(Win32FileSystemTest, AnExistingFileKeepsItsContentAndTakesThePiecesInOrder) {
  TempDir dir;
  const std::string path = dir.File("log.txt");
  WriteText(path, "0123456789");
  std::unique_ptr<WritableFile> file;
  uint64_t size = 0;
  ASSERT_TRUE(DefaultFileSystem()->NewAppendableFile(path, &file, &size).ok());
  EXPECT_EQ(size, 10u);
  ASSERT_TRUE(file->Append("ab", 2).ok());
  ASSERT_TRUE(file->Append("cd", 2).ok());
  ASSERT_TRUE(file->Close().ok());
  EXPECT_EQ(ReadBytes(path), Bytes("0123456789abcd"));
}

TEST(Win32FileSystemTest, SizesAndFailuresOfSizes) {
  TempDir dir;
  WriteText(dir.File("five"), "12345");
  WriteText(dir.File("empty"), "");
  struct Case {
    std::string path;
    bool ok;
    bool notFound;
    uint64_t size;
  };
  const Case cases[] = {
      {dir.File("five"), true, false, 5},     {dir.File("empty"), true, false, 0},
      {dir.File("absent"), false, true, 0},   {dir.File("no/such/folder/file"), false, true, 0},
      {dir.path().string(), false, false, 0},  // a folder has no file size
  };
  for (const Case& c : cases) {
    uint64_t size = 77;
    Status status = DefaultFileSystem()->GetFileSize(c.path, &size);
    EXPECT_EQ(status.ok(), c.ok) << c.path << ": " << status.message();
    EXPECT_EQ(status.IsNotFound(), c.notFound) << c.path;
    if (c.ok) {
      EXPECT_EQ(size, c.size) << c.path;
    }
  }
  std::unique_ptr<WritableFile> file;
  uint64_t size = 0;
  EXPECT_FALSE(DefaultFileSystem()->NewAppendableFile(dir.File("no/such/folder/file"), &file, &size).ok());
  EXPECT_FALSE(DefaultFileSystem()->NewAppendableFile(dir.path().string(), &file, &size).ok())
      << "a folder cannot be appended to";
}

std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Win32FileSystemTest, AFolderListsItsEntriesByTheirUtf8Names) {
  TempDir dir;
  FileSystem* fs = DefaultFileSystem();
  const std::string chinese = "\xe6\x9b\xb4\xe6\x96\xb0.bin";  // two CJK letters, as UTF-8
  // Joined by hand: the path type would take the UTF-8 bytes for the ANSI code page.
  const std::string folder = dir.path().string();
  for (const std::string& name : {std::string("a.txt"), std::string("6.0.BIN.part"), chinese}) {
    uint64_t size = 0;
    ASSERT_TRUE(AppendText(folder + "\\" + name, "x", &size).ok()) << name;
  }
  ASSERT_TRUE(CreateDirectoryW((dir.path() / "sub").wstring().c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((dir.path() / "empty").wstring().c_str(), nullptr));

  std::vector<std::string> names = {"stale"};
  ASSERT_TRUE(fs->ListFolder(folder, &names).ok());
  EXPECT_EQ(Sorted(names), Sorted({"a.txt", "6.0.BIN.part", chinese, "sub", "empty"}));
  ASSERT_TRUE(fs->ListFolder(folder + "\\", &names).ok()) << "a trailing separator";
  EXPECT_EQ(names.size(), 5u);
  ASSERT_TRUE(fs->ListFolder(dir.File("empty"), &names).ok());
  EXPECT_TRUE(names.empty());
  EXPECT_TRUE(fs->ListFolder(dir.File("absent"), &names).IsNotFound());
  EXPECT_FALSE(fs->ListFolder(dir.File("a.txt"), &names).ok()) << "a file is no folder";

  // An empty name lists the working folder.
  wchar_t saved[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, saved), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW((dir.path() / "sub").wstring().c_str()));
  WriteText(dir.File("sub\\inside"), "");
  const Status status = fs->ListFolder("", &names);
  SetCurrentDirectoryW(saved);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(names, std::vector<std::string>{"inside"});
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
  ASSERT_TRUE(SetFileAttributesW(dir.path().wstring().append(L"\\config.cfg").c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(WriteFileAtomically(*fs, path, "new", 3).ok());
  EXPECT_EQ(ReadBytes(path), Bytes("new"));

  // A read-only file is left alone.
  EXPECT_TRUE(fs->CheckReadWrite(path).ok());
  ASSERT_TRUE(SetFileAttributesW(dir.path().wstring().append(L"\\config.cfg").c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(fs->CheckReadWrite(path).ok());
  SetFileAttributesW(dir.path().wstring().append(L"\\config.cfg").c_str(), FILE_ATTRIBUTE_NORMAL);
}

}  // namespace
}  // namespace qx::platform
