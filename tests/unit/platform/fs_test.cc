// The file service as every build has it: atomic writes and copies whatever step fails, reads at
// any offset, appending, sizes, folder listings by UTF-8 names, exclusive creation.
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "support/fault_fs.h"
#include "support/temp_dir.h"

namespace qx::platform {
namespace {

using qx::testing::FaultInjectingFileSystem;
using qx::testing::ReadBytes;
using qx::testing::ReadText;
using qx::testing::TempDir;
using qx::testing::WriteBytes;
using qx::testing::WriteText;

// The contents differ in length (11 and 5000 bytes) and share no prefix, so a file that was half
// replaced, truncated or mixed equals neither vector, and comparing whole vectors is enough to
// detect it.
const std::vector<uint8_t> kOld = {'o', 'l', 'd', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't'};
const std::vector<uint8_t> kNew(5000, 'n');

// The temporary files (of our naming) left in `dir`.
int TemporaryFilesIn(const TempDir& dir) {
  // Entries are counted through std::filesystem rather than the service under test, and only
  // directly in the folder, not in subfolders. What counts as temporary is decided by
  // IsTemporaryFileName, whose rules the name table further down pins.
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
  // i * 13 alone repeats every 256 bytes, so a read from a neighbouring block would look right.
  // Adding i >> 9 makes neighbouring 512-byte stretches differ: byte 0 is 0, while byte 512 is
  // 6656 + 1, which truncates to 1.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
  WriteBytes(path, bytes);
  std::unique_ptr<ReadableFile> file;
  ASSERT_TRUE(DefaultFileSystem()->NewReadableFile(path, &file).ok());
  uint8_t first[10];
  size_t got = 0;
  // This moves the sequential position to 10 before any ReadAt, so the last check can tell whether
  // the reads in between moved it.
  ASSERT_TRUE(file->Read(first, sizeof first, &got).ok());
  ASSERT_EQ(got, sizeof first);
  struct Case {
    uint64_t offset;
    size_t size;
    size_t expected;
  };
  // The offsets jump back and forth on purpose. A read over the end succeeds with what is left
  // (300000 - 299990 = 10 bytes), and a read at or beyond the end succeeds with 0 bytes, so
  // callers learn of the end from the count and not from the status.
  for (const Case& c : {Case{250000, 4096, 4096}, Case{0, 5, 5}, Case{299990, 100, 10}, Case{300000, 8, 0},
                        Case{400000, 8, 0}, Case{123457, 70000, 70000}}) {
    SCOPED_TRACE(c.offset);
    std::vector<uint8_t> piece(c.size);
    ASSERT_TRUE(file->ReadAt(c.offset, piece.data(), piece.size(), &got).ok());
    ASSERT_EQ(got, c.expected);
    // The start is clamped to the size because for offset 400000 even forming bytes.begin() +
    // 400000 would be undefined, although the compared range is empty there.
    EXPECT_TRUE(
        std::equal(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got),
                   bytes.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(c.offset, bytes.size()))));
  }
  // The last ReadAt ended at 193457, yet this read must return bytes 10 to 19, directly after the
  // ten taken at the start.
  uint8_t next[10];
  ASSERT_TRUE(file->Read(next, sizeof next, &got).ok());
  ASSERT_EQ(got, sizeof next);
  EXPECT_TRUE(std::equal(next, next + sizeof next, bytes.begin() + 10)) << "Read goes on where it was";
}

TEST(FileSystemTest, ReadOfAMissingFileIsNotFound) {
  TempDir dir;
  std::vector<uint8_t> contents;
  // Reading and removing both report an absent file as NotFound, so a caller that only wants the
  // file gone has to accept that status as well as success.
  Status status = DefaultFileSystem()->ReadFile(dir.File("absent"), &contents);
  EXPECT_TRUE(status.IsNotFound());
  EXPECT_TRUE(DefaultFileSystem()->RemoveFile(dir.File("absent")).IsNotFound());
}

TEST(FileSystemTest, WriteIntoAMissingFolderFailsCleanly) {
  TempDir dir;
  std::string path = dir.File("no/such/folder/config.cfg");
  // Missing parent folders are not created by the write. Only failure is required here, not a
  // particular code.
  EXPECT_FALSE(WriteFileAtomically(*DefaultFileSystem(), path, kNew.data(), kNew.size()).ok());
}

TEST(FileSystemTest, AtomicCopyCopiesALargeFileExactlyAndLeavesNoTemporary) {
  TempDir dir;
  // The size is 2621447 bytes, so a copy that handles only whole blocks would lose the last 7.
  std::vector<uint8_t> large(5 * (1 << 19) + 7);  // several of the copy's pieces and a part
  for (size_t k = 0; k < large.size(); ++k) large[k] = static_cast<uint8_t>(k * 7 + k / 4096);
  WriteBytes(dir.File("Quarrytone.exe"), large);
  // The destination exists already, so the copy has to replace a file, not just create one.
  WriteBytes(dir.File("prev"), kOld);
  ASSERT_TRUE(CopyFileAtomically(*DefaultFileSystem(), dir.File("Quarrytone.exe"), dir.File("prev")).ok());
  EXPECT_EQ(ReadBytes(dir.File("prev")), large);
  // The source is read again because the operation must copy and not move.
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
  // Write and copy share one signature so that the same loop can drive both. The lambdas capture
  // nothing, which is what lets them convert to plain function pointers, and each leaves the
  // parameter it doesn't need unnamed.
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
    // A run without faults counts the operations first, so the loop below covers each step even
    // when the implementation gains or loses some. This run writes to a name that doesn't exist
    // yet, while the runs with faults replace an existing file.
    int total_steps = 0;
    {
      TempDir dir;
      WriteBytes(dir.File("source"), *c.content);
      FaultInjectingFileSystem counting(DefaultFileSystem());
      ASSERT_TRUE(c.replace(counting, dir.File("source"), dir.File("f"), *c.content).ok()) << c.name;
      total_steps = counting.operations();
    }
    // Without this floor a count of zero would skip the loop below and the test would pass having
    // checked nothing.
    ASSERT_GE(total_steps, 5) << c.name;
    // Steps are numbered from 1 to the counted total. Each step and variant gets its own folder,
    // so leftovers of one run can't distort the count of the next.
    for (int step = 1; step <= total_steps; ++step) {
      for (bool stop : {false, true}) {
        TempDir dir;
        WriteBytes(dir.File("source"), *c.content);
        std::string path = dir.File("config.cfg");
        WriteBytes(path, kOld);
        FaultInjectingFileSystem faulty(DefaultFileSystem());
        stop ? faulty.StopAt(step) : faulty.FailAt(step);
        Status status = c.replace(faulty, dir.File("source"), path, *c.content);
        // The file is read back with the test helper and not through `faulty`, so the injected
        // fault can't colour the check.
        std::vector<uint8_t> left = ReadBytes(path);
        EXPECT_TRUE(left == kOld || left == *c.content) << c.name << " step " << step << " stop " << stop;
        // This is stricter than the check above: once the caller is told of a failure, the new
        // content must not be in place, so an error can be taken to mean that nothing was
        // replaced.
        if (!status.ok()) {
          EXPECT_EQ(left, kOld) << "a failed " << c.name << " must keep the old file, step " << step;
        }
        // A failure cleans up; a stopped process may leave its temporary file, which the next
        // start removes.
        if (!stop) {
          EXPECT_EQ(TemporaryFilesIn(dir), 0) << c.name << " step " << step;
        }
        // After a plain failure this is 0, which also checks that the cleanup reports 0 when there
        // is nothing to remove. After a stop it is whatever the stopped run left. The cleanup uses
        // the default service, as a fresh start would.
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
  // Declared after `dir`, the files are destroyed before it, so neither is still open when the
  // folder object goes.
  std::unique_ptr<WritableFile> a, b;
  ASSERT_TRUE(CreateTemporaryFile(*DefaultFileSystem(), dir.File("config.cfg"), &a, &first).ok());
  ASSERT_TRUE(CreateTemporaryFile(*DefaultFileSystem(), dir.File("config.cfg"), &b, &second).ok());
  EXPECT_NE(first, second);
  // rfind with position 0 tests for a prefix. The temporary name starts with the full target path,
  // so the file lies in the same folder as its target.
  EXPECT_EQ(first.rfind(dir.File("config.cfg.qx-"), 0), 0u) << first;
  EXPECT_EQ(TemporaryFilesIn(dir), 2);

  struct Case {
    const char* name;
    bool ours;
  };
  // A name is ours only with a non-empty base, then ".qx-", exactly eight lower-case hex digits,
  // and ".tmp" at the very end. Seven or nine digits, a "g", capitals or a further suffix all
  // disqualify it, so files of other programs aren't taken for leftovers.
  const Case cases[] = {
      {"config.cfg.qx-0123abcd.tmp", true},
      {"Quarrytone.exe.qx-ffffffff.tmp", true},
      {".qx-01234567.tmp", false},
      {"config.cfg.qx-0123ABCD.tmp", false},
      {"config.cfg.qx-0123abc.tmp", false},
      {"config.cfg.qx-0123abcde.tmp", false},
      {"config.cfg.qx-0123abcg.tmp", false},
      {"config.cfg.tmp", false},
      {"prev.tmp", false},
      {"config.cfg.qx-0123abcd.tmp.bak", false},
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
  // The refused creation must not have truncated the file on its way to the error.
  EXPECT_EQ(ReadBytes(dir.File("taken")), kOld);
  ASSERT_TRUE(DefaultFileSystem()->NewWritableFile(dir.File("new"), &file).ok());
}

// A second name keeps the bytes a rename later replaces under the first; it is never made over
// an existing name, nor of a folder.
TEST(FileSystemTest, ALinkKeepsTheReplacedBytesAndTakesNoExistingName) {
  TempDir dir;
  FileSystem& fs = *DefaultFileSystem();
  WriteBytes(dir.File("host"), kOld);
  WriteBytes(dir.File("taken"), kNew);
  std::filesystem::create_directory(dir.File("folder"));
  ASSERT_TRUE(fs.LinkFile(dir.File("host"), dir.File("kept")).ok());
  EXPECT_TRUE(fs.LinkFile(dir.File("host"), dir.File("taken")).IsAlreadyExists());
  // A refused link must leave the file under the taken name as it was, just as the failed folder
  // link below must leave no entry behind.
  EXPECT_EQ(ReadBytes(dir.File("taken")), kNew);
  EXPECT_FALSE(fs.LinkFile(dir.File("folder"), dir.File("folder link")).ok());
  EXPECT_FALSE(std::filesystem::exists(dir.File("folder link")));
  EXPECT_TRUE(fs.LinkFile(dir.File("missing"), dir.File("other")).IsNotFound());

  // Both names refer to the same bytes until now. The atomic write must put a new file under
  // "host"; if it wrote into the existing one, "kept" would change along with it and the old bytes
  // would be lost.
  ASSERT_TRUE(WriteFileAtomically(fs, dir.File("host"), kNew.data(), kNew.size()).ok());
  EXPECT_EQ(ReadBytes(dir.File("host")), kNew);
  EXPECT_EQ(ReadBytes(dir.File("kept")), kOld);
}

// Opens, appends, syncs and closes in one go, returning the first failure. `size_before` is filled
// by the open, so it gives the length before this text was added, not after.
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

TEST(FileSystemTest, AnAppendableFileIsCreatedThenWrittenAtItsEnd) {
  TempDir dir;
  const std::string path = dir.File("partial.bin");
  // Starting from 99 shows that the open really stores 0 for a file it has just created.
  uint64_t size = 99;
  ASSERT_TRUE(AppendText(path, "first ", &size).ok());
  EXPECT_EQ(size, 0u) << "created";
  ASSERT_TRUE(AppendText(path, "second", &size).ok());
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(ReadText(path), "first second");

  // A piece of several MiB lands whole after the rest.
  const std::string large(3 * 1024 * 1024 + 5, 'x');
  ASSERT_TRUE(AppendText(path, large, &size).ok());
  // 12 is "first " with its trailing space (6) plus "second" (6).
  EXPECT_EQ(size, 12u);
  uint64_t total = 0;
  ASSERT_TRUE(DefaultFileSystem()->GetFileSize(path, &total).ok());
  EXPECT_EQ(total, 12u + large.size());
}

TEST(FileSystemTest, AnExistingFileKeepsItsContentAndTakesThePiecesInOrder) {
  TempDir dir;
  const std::string path = dir.File("log.txt");
  WriteText(path, "0123456789");
  std::unique_ptr<WritableFile> file;
  uint64_t size = 0;
  ASSERT_TRUE(DefaultFileSystem()->NewAppendableFile(path, &file, &size).ok());
  EXPECT_EQ(size, 10u);
  // Two appends on one open file must follow each other without a reopen, and Close alone, with no
  // Sync, must be enough for a later read to see them.
  ASSERT_TRUE(file->Append("ab", 2).ok());
  ASSERT_TRUE(file->Append("cd", 2).ok());
  ASSERT_TRUE(file->Close().ok());
  EXPECT_EQ(ReadText(path), "0123456789abcd");
}

TEST(FileSystemTest, SizesAndFailuresOfSizes) {
  TempDir dir;
  WriteText(dir.File("five"), "12345");
  WriteText(dir.File("empty"), "");
  struct Case {
    std::string path;
    bool ok;
    bool notFound;
    uint64_t size;
  };
  // An empty file is a success of size 0, not a failure, and a missing parent folder counts as
  // NotFound just like a missing file.
  const Case cases[] = {
      {dir.File("five"), true, false, 5},
      {dir.File("empty"), true, false, 0},
      {dir.File("absent"), false, true, 0},
      {dir.File("no/such/folder/file"), false, true, 0},
  };
  for (const Case& c : cases) {
    uint64_t size = 77;
    Status status = DefaultFileSystem()->GetFileSize(c.path, &size);
    EXPECT_EQ(status.ok(), c.ok) << c.path << ": " << status.message();
    EXPECT_EQ(status.IsNotFound(), c.notFound) << c.path;
    // The size is compared only on success; what the variable holds after a failure is not part of
    // the contract checked here.
    if (c.ok) {
      EXPECT_EQ(size, c.size) << c.path;
    }
  }
  std::unique_ptr<WritableFile> file;
  uint64_t size = 0;
  // Opening for append creates a missing file but not the folders above it.
  EXPECT_FALSE(DefaultFileSystem()->NewAppendableFile(dir.File("no/such/folder/file"), &file, &size).ok());
  EXPECT_FALSE(DefaultFileSystem()->NewAppendableFile(dir.path().string(), &file, &size).ok())
      << "a folder cannot be appended to";
}

// Takes the names by value, so the caller's vector keeps its order. The listing tests compare
// through this because they assume no order from ListFolder.
std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FileSystemTest, AFolderListsItsEntriesByTheirUtf8Names) {
  TempDir dir;
  FileSystem* fs = DefaultFileSystem();
  // A hex escape swallows all hex digits that follow it. The dot after \xb0 ends it; a letter such
  // as "b" there would be read as part of the number.
  const std::string chinese = "\xe6\x9b\xb4\xe6\x96\xb0.bin";  // two CJK letters, as UTF-8
  // Joined by hand: on Windows the path type would take the UTF-8 bytes for the ANSI code page.
  const std::string folder = dir.path().string();
  // The cast is needed because preferred_separator is a wchar_t on Windows.
  const std::string separator(1, static_cast<char>(std::filesystem::path::preferred_separator));
  for (const std::string& name : {std::string("a.txt"), std::string("6.0.BIN.part"), chinese}) {
    uint64_t size = 0;
    ASSERT_TRUE(AppendText(folder + separator + name, "x", &size).ok()) << name;
  }
  ASSERT_TRUE(std::filesystem::create_directory(dir.path() / "sub"));
  ASSERT_TRUE(std::filesystem::create_directory(dir.path() / "empty"));

  // The "stale" entry must vanish, which shows that ListFolder replaces the vector's content
  // instead of adding to it.
  std::vector<std::string> names = {"stale"};
  ASSERT_TRUE(fs->ListFolder(folder, &names).ok());
  EXPECT_EQ(Sorted(names), Sorted({"a.txt", "6.0.BIN.part", chinese, "sub", "empty"}));
  ASSERT_TRUE(fs->ListFolder(folder + separator, &names).ok()) << "a trailing separator";
  EXPECT_EQ(names.size(), 5u);
  // `names` still holds the five entries from before, so an empty folder has to clear it.
  ASSERT_TRUE(fs->ListFolder(dir.File("empty"), &names).ok());
  EXPECT_TRUE(names.empty());
  EXPECT_TRUE(fs->ListFolder(dir.File("absent"), &names).IsNotFound());
  EXPECT_FALSE(fs->ListFolder(dir.File("a.txt"), &names).ok()) << "a file is no folder";

  // An empty name lists the working folder.
  WriteText((dir.path() / "sub" / "inside").string(), "");
  // The working folder belongs to the whole process. The status is kept and the old folder
  // restored before anything is asserted, because a failing ASSERT returns at once and would leave
  // later tests running inside this temporary folder.
  const std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::current_path(dir.path() / "sub");
  const Status status = fs->ListFolder("", &names);
  std::filesystem::current_path(saved);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(names, std::vector<std::string>{"inside"});
}

}  // namespace
}  // namespace qx::platform
