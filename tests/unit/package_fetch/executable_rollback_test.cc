// Putting "prev" back: at every failure or stop of the file service the host executable is one
// of the two whole files, the kept-aside copy is whole when it exists, and "prev" never changes.
#include "package/executable_rollback.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "package/package_install.h"
#include "support/fault_fs.h"
#include "support/temp_dir.h"

namespace qx {
namespace {

using qx::testing::ReadBytes;
using qx::testing::TempDir;
using qx::testing::WriteBytes;

std::vector<uint8_t> Executable(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * seed + i / 7);
  return bytes;
}

class RollbackSwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
      std::filesystem::remove_all(entry);
    WriteBytes(Host(), crashed_);
    WriteBytes(Prev(), previous_);
  }
  std::string Host() const { return dir_.File(kHostExecutableName); }
  std::string Prev() const { return dir_.File(kPreviousExecutableName); }
  std::string Aside() const { return dir_.File(kCrashedExecutableName); }

  TempDir dir_;
  const std::vector<uint8_t> crashed_ = Executable(300000, 3);
  const std::vector<uint8_t> previous_ = Executable(200000, 5);
};

TEST_F(RollbackSwapTest, PrevTakesThePlaceOfTheHostAndTheHostIsKeptAside) {
  std::filesystem::permissions(Host(),
                               std::filesystem::perms::owner_all | std::filesystem::perms::group_read);
  const std::filesystem::perms mode = std::filesystem::status(Host()).permissions();
  ASSERT_TRUE(SwapBackPrevious(*platform::DefaultFileSystem(), dir_.prefix()).ok());
  EXPECT_EQ(ReadBytes(Host()), previous_);
  EXPECT_EQ(ReadBytes(Prev()), previous_);
  EXPECT_EQ(ReadBytes(Aside()), crashed_);
  EXPECT_EQ(std::filesystem::status(Host()).permissions(), mode)
      << "the restored host keeps the mode of the one it replaces";
  RemoveCrashedExecutable(*platform::DefaultFileSystem(), dir_.prefix());
  EXPECT_FALSE(std::filesystem::exists(Aside()));
}

TEST_F(RollbackSwapTest, WithoutPrevNothingChanges) {
  std::filesystem::remove(Prev());
  EXPECT_TRUE(SwapBackPrevious(*platform::DefaultFileSystem(), dir_.prefix()).IsNotFound());
  EXPECT_EQ(ReadBytes(Host()), crashed_);
  EXPECT_FALSE(std::filesystem::exists(Aside()));
}

TEST_F(RollbackSwapTest, EveryFailureOrStopLeavesAWholeHost) {
  int operations = 0;
  {
    testing::FaultInjectingFileSystem counting(platform::DefaultFileSystem());
    ASSERT_TRUE(SwapBackPrevious(counting, dir_.prefix()).ok());
    operations = counting.operations();
  }
  ASSERT_GT(operations, 4);
  for (int step = 1; step <= operations + 1; ++step) {
    for (bool stop : {false, true}) {
      SCOPED_TRACE(std::string(stop ? "stop" : "failure") + " at operation " + std::to_string(step));
      SetUp();
      testing::FaultInjectingFileSystem fs(platform::DefaultFileSystem());
      if (stop) {
        fs.StopAt(step);
      } else {
        fs.FailAt(step);
      }
      const bool swapped = SwapBackPrevious(fs, dir_.prefix()).ok();
      const std::vector<uint8_t> host = ReadBytes(Host());
      ASSERT_TRUE(host == crashed_ || host == previous_) << "the host executable is partial";
      EXPECT_EQ(ReadBytes(Prev()), previous_);
      if (std::filesystem::exists(Aside())) {
        EXPECT_EQ(ReadBytes(Aside()), crashed_);
      }
      if (host == previous_) {
        EXPECT_TRUE(std::filesystem::exists(Aside())) << "the crashed one was not kept";
      }
      if (swapped) {
        EXPECT_EQ(host, previous_);
      }
      // A second attempt, as the next start makes it, completes the swap.
      if (host == crashed_) {
        ASSERT_TRUE(SwapBackPrevious(*platform::DefaultFileSystem(), dir_.prefix()).ok());
        EXPECT_EQ(ReadBytes(Host()), previous_);
        EXPECT_EQ(ReadBytes(Aside()), crashed_);
      }
    }
  }
}

}  // namespace
}  // namespace qx
