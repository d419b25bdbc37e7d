// POSIX file modes, owners and links: a replaced file keeps its protection, a new executable is
// runnable, nothing is ever written through a planted link, and a read-only file is left alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/fs.h"
#include "support/temp_dir.h"

namespace qx::platform {
namespace {

using qx::testing::ReadText;
using qx::testing::TempDir;
using qx::testing::WriteText;
namespace fs = std::filesystem;

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(FileSystemModeTest, FileModeIsCopied) {
  TempDir dir;
  std::string from = dir.File("from"), to = dir.File("to");
  WriteText(from, "old");
  WriteText(to, "new");
  fs::permissions(from, fs::perms::owner_all);
  ASSERT_TRUE(DefaultFileSystem()->CopyFileMode(from, to).ok());
  EXPECT_EQ(fs::status(to).permissions(), fs::perms::owner_all);
}

TEST(FileSystemModeTest, AReplacedFileKeepsItsModeAndOwner) {
  for (mode_t mode : {0600, 0640, 0644, 0660}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const std::string path = dir.File("config.cfg");
    WriteText(path, "old");
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    const std::string text = "new content";
    ASSERT_TRUE(WriteFileAtomically(*DefaultFileSystem(), path, text.data(), text.size()).ok());
    EXPECT_EQ(ReadText(path), text);
    EXPECT_EQ(ModeOf(path), mode);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "the owner can be given away only by an administrator";
  TempDir dir;
  const std::string path = dir.File("config.cfg");
  WriteText(path, "old");
  ASSERT_EQ(::chown(path.c_str(), 4321, 4322), 0);
  ASSERT_TRUE(WriteFileAtomically(*DefaultFileSystem(), path, "x", 1).ok());
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 4321u);
  EXPECT_EQ(info.st_gid, 4322u);
}

TEST(FileSystemModeTest, NothingIsWrittenThroughAPlantedLink) {
  TempDir dir, elsewhere;
  const std::string victim = elsewhere.File("victim");
  WriteText(victim, "precious");
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  FileSystem& files = *DefaultFileSystem();

  // A link where a new file would be created, live or dangling.
  fs::create_symlink(victim, dir.File("live"));
  fs::create_symlink(elsewhere.File("not-yet"), dir.File("dangling"));
  std::unique_ptr<WritableFile> file;
  EXPECT_TRUE(files.NewWritableFile(dir.File("live"), &file).IsAlreadyExists());
  EXPECT_TRUE(files.NewWritableFile(dir.File("dangling"), &file).IsAlreadyExists());
  EXPECT_FALSE(fs::exists(elsewhere.File("not-yet")));

  // A link, or a second name of the victim, where a download would be continued.
  uint64_t size = 0;
  EXPECT_FALSE(files.NewAppendableFile(dir.File("live"), &file, &size).ok());
  fs::create_hard_link(victim, dir.File("second-name"));
  EXPECT_FALSE(files.NewAppendableFile(dir.File("second-name"), &file, &size).ok());

  // A link in place of the file being replaced is replaced itself.
  ASSERT_TRUE(WriteFileAtomically(files, dir.File("live"), "new", 3).ok());
  EXPECT_FALSE(fs::is_symlink(dir.File("live")));
  EXPECT_EQ(ReadText(dir.File("live")), "new");

  // Leftovers of our naming that are links go as links.
  fs::create_symlink(victim, dir.File("config.cfg.qx-0badf00d.tmp"));
  EXPECT_EQ(RemoveTemporaryLeftovers(files, dir.File("")), 1);

  EXPECT_EQ(ReadText(victim), "precious");
  EXPECT_EQ(ModeOf(victim), 0600u);
}

TEST(FileSystemModeTest, ReadWriteCheckHonoursAReadOnlyFileEvenForAnAdministrator) {
  TempDir dir;
  const std::string path = dir.File("config.cfg");
  WriteText(path, "x");
  EXPECT_TRUE(DefaultFileSystem()->CheckReadWrite(path).ok());
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  EXPECT_FALSE(DefaultFileSystem()->CheckReadWrite(path).ok());
  EXPECT_TRUE(DefaultFileSystem()->CheckReadWrite(dir.File("absent")).IsNotFound());
}

TEST(FileSystemModeTest, OnlyPlainFilesAreOpenedAndNothingWaitsOnAFifo) {
  TempDir dir;
  const std::string fifo = dir.File("config.cfg"), folder = dir.File("update.ini");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(folder);
  FileSystem& files = *DefaultFileSystem();
  // A hang in any of these is the failure: a FIFO without a writer blocks a plain open.
  for (const std::string& path : {fifo, folder, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    std::vector<uint8_t> contents;
    const Status read = files.ReadFile(path, &contents);
    EXPECT_FALSE(read.ok());
    EXPECT_NE(read.message().find("not a plain file"), std::string::npos) << read.message();
    std::unique_ptr<ReadableFile> readable;
    EXPECT_FALSE(files.NewReadableFile(path, &readable).ok());
    EXPECT_FALSE(ReadFileUpTo(files, path, 1024, &contents).ok());
    EXPECT_FALSE(files.CheckReadWrite(path).ok());
  }
  std::unique_ptr<WritableFile> log;
  uint64_t size = 0;
  EXPECT_FALSE(files.NewAppendableFile(fifo, &log, &size).ok());
  // With a reader on the other end, the open succeeds and the check refuses it.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_FALSE(files.NewAppendableFile(fifo, &log, &size).ok());
  ::close(reader);
}

TEST(FileSystemModeTest, AReadIsCappedAndACopyOfASecretIsPrivate) {
  TempDir dir;
  const std::string path = dir.File("update.ini");
  WriteText(path, std::string(4096, 'x'));
  std::vector<uint8_t> contents;
  EXPECT_TRUE(ReadFileUpTo(*DefaultFileSystem(), path, 4096, &contents).ok());
  EXPECT_EQ(contents.size(), 4096u);
  const Status capped = ReadFileUpTo(*DefaultFileSystem(), path, 4095, &contents);
  EXPECT_TRUE(capped.IsTooLarge()) << capped.message();
  EXPECT_TRUE(contents.empty());

  // Whatever the umask and whatever stood under the name, the copy is the owner's alone.
  const std::string secret = dir.File("secret"), copy = dir.File("config.cfg.bad");
  WriteText(secret, "private");
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(secret, copy);
  const mode_t old_mask = ::umask(0);
  const Status written = WritePrivateFileAtomically(*DefaultFileSystem(), copy, "bytes", 5);
  ::umask(old_mask);
  ASSERT_TRUE(written.ok()) << written.message();
  EXPECT_FALSE(fs::is_symlink(copy));
  EXPECT_EQ(ModeOf(copy), 0600u);
  EXPECT_EQ(ReadText(copy), "bytes");
  EXPECT_EQ(ReadText(secret), "private");
}

TEST(FileSystemModeTest, ANewExecutableIsRunnable) {
  TempDir dir;
  const std::string path = dir.File("Quarrytone.exe");
  WriteText(path, "x");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(DefaultFileSystem()->SetExecutableMode(path).ok());
  EXPECT_EQ(ModeOf(path), 0755u);
}

}  // namespace
}  // namespace qx::platform
