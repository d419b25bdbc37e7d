#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "platform/fault_fs.h"
#include "platform/fs.h"
#include "support/temp_dir.h"

namespace qx::platform {
namespace {

using qx::testing::ReadBytes;
using qx::testing::TempDir;
using qx::testing::WriteBytes;

const std::vector<uint8_t> kOld = {'o', 'l', 'd', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't'};
const std::vector<uint8_t> kNew(5000, 'n');

// The temporary files (of our naming) left in `dir`.
int TemporaryFilesIn(const TempDir& dir) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.File(""))) {
    if (IsTemporaryFileName(entry.path().filename().string())) ++count;
  }
  return count;
}

TEST(FileSystemTest, AtomicWriteReplacesTheFileAndLeavesNoTemporary) {
  TempDir dir;
  std::string path = dir.File("config.cfg");
  WriteBytes(path, kOld);
  ASSERT_TRUE(WriteFileAtomically(*DefaultFileSystem(), path, kNew.data(), kNew.size()).ok());
  EXPECT_EQ(ReadBytes(path), kNew);
  EXPECT_EQ(TemporaryFilesIn(dir), 0);
}

TEST(FileSystemTest, ReadAtReadsAnyOffsetAndLeavesTheSequentialReadAlone) {
  TempDir dir;
  std::string path = dir.File("host.exe");
  std::vector<uint8_t> bytes(300000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
  WriteBytes(path, bytes);
  std::unique_ptr<ReadableFile> file;
  ASSERT_TRUE(DefaultFileSystem()->NewReadableFile(path, &file).ok());
  uint8_t first[10];
  size_t got = 0;
  ASSERT_TRUE(file->Read(first, sizeof first, &got).ok());
  ASSERT_EQ(got, sizeof first);
  struct Case {
    uint64_t offset;
    size_t size;
    size_t expected;
  };
  for (const Case& c : {Case{250000, 4096, 4096}, Case{0, 5, 5}, Case{299990, 100, 10}, Case{300000, 8, 0},
                        Case{400000, 8, 0}, Case{123457, 70000, 70000}}) {
    SCOPED_TRACE(c.offset);
    std::vector<uint8_t> piece(c.size);
    ASSERT_TRUE(file->ReadAt(c.offset, piece.data(), piece.size(), &got).ok());
    ASSERT_EQ(got, c.expected);
    EXPECT_TRUE(std::equal(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got),
                           bytes.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(c.offset, bytes.size()))));
  }
  uint8_t next[10];
  ASSERT_TRUE(file->Read(next, sizeof next, &got).ok());
  ASSERT_EQ(got, sizeof next);
  EXPECT_TRUE(std::equal(next, next + sizeof next, bytes.begin() + 10)) << "Read goes on where it was";
}

TEST(FileSystemTest, ReadOfAMissingFileIsNotFound) {
  TempDir dir;
  std::vector<uint8_t> contents;
  Status status = DefaultFileSystem()->ReadFile(dir.File("absent"), &contents);
  EXPECT_TRUE(status.IsNotFound());
  EXPECT_TRUE(DefaultFileSystem()->RemoveFile(dir.File("absent")).IsNotFound());
}

TEST(FileSystemTest, WriteIntoAMissingFolderFailsCleanly) {
  TempDir dir;
  std::string path = dir.File("no/such/folder/config.cfg");
  EXPECT_FALSE(WriteFileAtomically(*DefaultFileSystem(), path, kNew.data(), kNew.size()).ok());
}

TEST(FileSystemTest, AtomicCopyCopiesALargeFileExactlyAndLeavesNoTemporary) {
  TempDir dir;
  std::vector<uint8_t> large(5 * (1 << 19) + 7);  // several of the copy's pieces and a part
  for (size_t k = 0; k < large.size(); ++k) large[k] = static_cast<uint8_t>(k * 7 + k / 4096);
  WriteBytes(dir.File("Quarrytone.exe"), large);
  WriteBytes(dir.File("prev"), kOld);
  ASSERT_TRUE(CopyFileAtomically(*DefaultFileSystem(), dir.File("Quarrytone.exe"), dir.File("prev")).ok());
  EXPECT_EQ(ReadBytes(dir.File("prev")), large);
  EXPECT_EQ(ReadBytes(dir.File("Quarrytone.exe")), large);
  EXPECT_EQ(TemporaryFilesIn(dir), 0);
}

TEST(FileSystemTest, AtomicCopyOfAMissingFileIsNotFoundAndTouchesNothing) {
  TempDir dir;
  WriteBytes(dir.File("prev"), kOld);
  EXPECT_TRUE(CopyFileAtomically(*DefaultFileSystem(), dir.File("absent"), dir.File("prev")).IsNotFound());
  EXPECT_EQ(ReadBytes(dir.File("prev")), kOld);
  EXPECT_EQ(TemporaryFilesIn(dir), 0);
}

// For every mutating step of an atomic write or copy, a failure at that step and a stop from
// that step on (a killed process) both leave the file whole: old content or new content.
TEST(FileSystemTest, AtomicWriteAndCopyLeaveOldOrNewContentWhateverStepFails) {
  const std::vector<uint8_t> kLargeNew(3 * (1 << 20) + 1, 'n');  // a copy of several pieces
  struct Case {
    const char* name;
    const std::vector<uint8_t>* content;
    Status (*replace)(FileSystem& fs, const std::string& source, const std::string& path,
                      const std::vector<uint8_t>& content);
  };
  const Case cases[] = {
      {"write", &kNew,
       [](FileSystem& fs, const std::string&, const std::string& path, const std::vector<uint8_t>& content) {
         return WriteFileAtomically(fs, path, content.data(), content.size());
       }},
      {"copy", &kLargeNew,
       [](FileSystem& fs, const std::string& source, const std::string& path, const std::vector<uint8_t>&) {
         return CopyFileAtomically(fs, source, path);
       }},
  };
  for (const Case& c : cases) {
    int total_steps = 0;
    {
      TempDir dir;
      WriteBytes(dir.File("source"), *c.content);
      FaultInjectingFileSystem counting(DefaultFileSystem());
      ASSERT_TRUE(c.replace(counting, dir.File("source"), dir.File("f"), *c.content).ok()) << c.name;
      total_steps = counting.operations();
    }
    ASSERT_GE(total_steps, 5) << c.name;
    for (int step = 1; step <= total_steps; ++step) {
      for (bool stop : {false, true}) {
        TempDir dir;
        WriteBytes(dir.File("source"), *c.content);
        std::string path = dir.File("config.cfg");
        WriteBytes(path, kOld);
        FaultInjectingFileSystem faulty(DefaultFileSystem());
        stop ? faulty.StopAt(step) : faulty.FailAt(step);
        Status status = c.replace(faulty, dir.File("source"), path, *c.content);
        std::vector<uint8_t> left = ReadBytes(path);
        EXPECT_TRUE(left == kOld || left == *c.content) << c.name << " step " << step << " stop " << stop;
        if (!status.ok()) {
          EXPECT_EQ(left, kOld) << "a failed " << c.name << " must keep the old file, step " << step;
        }
        // A failure cleans up; a stopped process may leave its temporary file, which the next
        // start removes.
        if (!stop) {
          EXPECT_EQ(TemporaryFilesIn(dir), 0) << c.name << " step " << step;
        }
        const int left_behind = TemporaryFilesIn(dir);
        EXPECT_EQ(RemoveTemporaryLeftovers(*DefaultFileSystem(), dir.File("")), left_behind);
        EXPECT_EQ(TemporaryFilesIn(dir), 0);
      }
    }
  }
}

TEST(FileSystemTest, TemporaryNamesAreNewEachTimeAndRecognised) {
  TempDir dir;
  std::string first, second;
  std::unique_ptr<WritableFile> a, b;
  ASSERT_TRUE(CreateTemporaryFile(*DefaultFileSystem(), dir.File("config.cfg"), &a, &first).ok());
  ASSERT_TRUE(CreateTemporaryFile(*DefaultFileSystem(), dir.File("config.cfg"), &b, &second).ok());
  EXPECT_NE(first, second);
  EXPECT_EQ(first.rfind(dir.File("config.cfg.qx-"), 0), 0u) << first;
  EXPECT_EQ(TemporaryFilesIn(dir), 2);

  struct Case {
    const char* name;
    bool ours;
  };
  const Case cases[] = {
      {"config.cfg.qx-0123abcd.tmp", true},  {"Quarrytone.exe.qx-ffffffff.tmp", true},
      {".qx-01234567.tmp", false},           {"config.cfg.qx-0123ABCD.tmp", false},
      {"config.cfg.qx-0123abc.tmp", false},  {"config.cfg.qx-0123abcde.tmp", false},
      {"config.cfg.qx-0123abcg.tmp", false}, {"config.cfg.tmp", false},
      {"prev.tmp", false},                   {"config.cfg.qx-0123abcd.tmp.bak", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsTemporaryFileName(c.name), c.ours) << c.name;
}

TEST(FileSystemTest, NewFilesAreCreatedOnlyWhereNothingIs) {
  TempDir dir;
  WriteBytes(dir.File("taken"), kOld);
  std::filesystem::create_directory(dir.File("folder"));
  std::unique_ptr<WritableFile> file;
  EXPECT_TRUE(DefaultFileSystem()->NewWritableFile(dir.File("taken"), &file).IsAlreadyExists());
  EXPECT_FALSE(DefaultFileSystem()->NewWritableFile(dir.File("folder"), &file).ok());
  EXPECT_EQ(ReadBytes(dir.File("taken")), kOld);
  ASSERT_TRUE(DefaultFileSystem()->NewWritableFile(dir.File("new"), &file).ok());
}

}  // namespace
}  // namespace qx::platform
