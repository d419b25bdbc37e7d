#include <gtest/gtest.h>

#include <filesystem>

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

TEST(FileSystemTest, AtomicWriteReplacesTheFileAndLeavesNoTemporary) {
  TempDir dir;
  std::string path = dir.File("config.cfg");
  WriteBytes(path, kOld);
  ASSERT_TRUE(WriteFileAtomically(*DefaultFileSystem(), path, kNew.data(), kNew.size()).ok());
  EXPECT_EQ(ReadBytes(path), kNew);
  EXPECT_FALSE(std::filesystem::exists(TemporaryFileFor(path)));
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

// For every mutating step of an atomic write, a failure at that step and a stop from that step on
// (a killed process) both leave the file whole: old content or new content, nothing else.
TEST(FileSystemTest, AtomicWriteLeavesOldOrNewContentWhateverStepFails) {
  int total_steps = 0;
  {
    TempDir dir;
    FaultInjectingFileSystem counting(DefaultFileSystem());
    ASSERT_TRUE(WriteFileAtomically(counting, dir.File("f"), kNew.data(), kNew.size()).ok());
    total_steps = counting.operations();
  }
  ASSERT_GE(total_steps, 5);
  for (int step = 1; step <= total_steps; ++step) {
    for (bool stop : {false, true}) {
      TempDir dir;
      std::string path = dir.File("config.cfg");
      WriteBytes(path, kOld);
      FaultInjectingFileSystem faulty(DefaultFileSystem());
      stop ? faulty.StopAt(step) : faulty.FailAt(step);
      Status status = WriteFileAtomically(faulty, path, kNew.data(), kNew.size());
      std::vector<uint8_t> left = ReadBytes(path);
      EXPECT_TRUE(left == kOld || left == kNew) << "step " << step << " stop " << stop;
      if (!status.ok()) {
        EXPECT_EQ(left, kOld) << "a failed write must keep the old file, step " << step;
      }
    }
  }
}

}  // namespace
}  // namespace qx::platform
