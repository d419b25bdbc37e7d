// The updater's own replacement on real files: the swap of the running executable for a checked
// new one, stopped at every file operation, and the start that follows it; the bounded
// self-check of a staged program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "log/update_log.h"
#include "package/updater_update.h"
#include "support/fault_fs.h"
#include "support/temp_dir.h"

namespace qx {
namespace {

using namespace qx::testing;

class UpdaterSwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = {'o', 'l', 'd', ' ', 'u', 'p', 'd', 'a', 't', 'e', 'r'};
    new_ = {'n', 'e', 'w', ' ', 'u', 'p', 'd', 'a', 't', 'e', 'r', '!'};
  }

  std::string Executable() const { return folder_.File("Update.exe"); }
  std::string Staged() const { return folder_.File("Update.exe.qx-0badc0de.tmp"); }

  void FreshFolder() {
    std::filesystem::remove_all(folder_.path());
    std::filesystem::create_directories(folder_.path());
    WriteBytes(Executable(), old_);
    WriteBytes(Staged(), new_);
  }

  TempDir folder_;
  std::vector<uint8_t> old_;
  std::vector<uint8_t> new_;
};

TEST_F(UpdaterSwapTest, TheSwapKeepsTheOldUpdaterAsideUntilTheNewOneHasRun) {
  FreshFolder();
  std::string why;
  ASSERT_EQ(SwapInUpdater(*platform::DefaultFileSystem(), Executable(), Staged(), &why),
            UpdaterSwapOutcome::kSwapped)
      << why;
  EXPECT_EQ(ReadBytes(Executable()), new_);
  EXPECT_EQ(ReadBytes(ReplacedUpdaterPath(Executable())), old_);
  EXPECT_FALSE(std::filesystem::exists(Staged()));

  platform::FileSystem& fs = *platform::DefaultFileSystem();
  // The run that swapped is the old build: what it replaced stays.
  RemoveReplacedUpdater(fs, Executable(), UpdaterBuildId(fs, ReplacedUpdaterPath(Executable())), nullptr);
  EXPECT_TRUE(std::filesystem::exists(ReplacedUpdaterPath(Executable())));
  // The old program, started under its aside name, removes nothing.
  RemoveReplacedUpdater(fs, ReplacedUpdaterPath(Executable()), "another", nullptr);
  EXPECT_TRUE(std::filesystem::exists(ReplacedUpdaterPath(Executable())));
  // The new one's complete run does.
  RemoveReplacedUpdater(fs, Executable(), UpdaterBuildId(fs, Executable()), nullptr);
  EXPECT_FALSE(std::filesystem::exists(ReplacedUpdaterPath(Executable())));
  EXPECT_EQ(ReadBytes(Executable()), new_);
}

// The file system of a system that refuses to replace a running program's file (Windows): a
// rename onto the executable's name fails while the name is taken.
class RunningImageFileSystem : public FileSystemWrapper {
 public:
  RunningImageFileSystem(platform::FileSystem* base, std::string executable)
      : FileSystemWrapper(base), executable_(std::move(executable)) {}
  platform::Status RenameFile(const std::string& from, const std::string& to) override {
    if (to == executable_ && FileExists(to)) return platform::Status::IoError(to + ": in use");
    return FileSystemWrapper::RenameFile(from, to);
  }

 private:
  std::string executable_;
};

// A failed operation anywhere, or a process stopped at any operation followed by a start: the
// executable's name holds the old or the new program, whole, and the staged file never stays
// under it half-way. Where a rename may replace the running program, the name is never empty,
// not even before the next start.
TEST_F(UpdaterSwapTest, AFailureOrAStopAtAnyStepLeavesAWholeUpdaterUnderItsName) {
  for (const bool replaceable : {true, false}) {
    for (const bool stop : {false, true}) {
      for (int point = 1; point <= 8; ++point) {
        SCOPED_TRACE(std::string(replaceable ? "renames replace" : "a running program cannot be replaced") +
                     ", " + (stop ? "stopped" : "failed") + " at operation " + std::to_string(point));
        FreshFolder();
        RunningImageFileSystem windows_like(platform::DefaultFileSystem(), Executable());
        FaultInjectingFileSystem faulty(replaceable ? platform::DefaultFileSystem() : &windows_like);
        if (stop) {
          faulty.StopAt(point);
        } else {
          faulty.FailAt(point);
        }
        std::string why;
        const UpdaterSwapOutcome outcome = SwapInUpdater(faulty, Executable(), Staged(), &why);
        if (!stop) {
          const std::vector<uint8_t> now = ReadBytes(Executable());
          EXPECT_EQ(now, outcome == UpdaterSwapOutcome::kSwapped ? new_ : old_);
        }
        if (replaceable) {
          const std::vector<uint8_t> now = ReadBytes(Executable());
          EXPECT_TRUE(now == old_ || now == new_) << "the name stood empty";
        }
        // The next start, on the machine's own files.
        RestoreUpdaterExecutable(*platform::DefaultFileSystem(), Executable(), nullptr);
        const std::vector<uint8_t> now = ReadBytes(Executable());
        EXPECT_TRUE(now == old_ || now == new_);
        if (now == new_) {
          EXPECT_EQ(ReadBytes(ReplacedUpdaterPath(Executable())), old_);
        }
      }
    }
  }
}

TEST_F(UpdaterSwapTest, AStartAsTheReplacedProgramPutsItBackWhenTheNameIsEmpty) {
  FreshFolder();
  std::filesystem::rename(Executable(), ReplacedUpdaterPath(Executable()));
  RestoreUpdaterExecutable(*platform::DefaultFileSystem(), ReplacedUpdaterPath(Executable()), nullptr);
  EXPECT_EQ(ReadBytes(Executable()), old_);
  EXPECT_FALSE(std::filesystem::exists(ReplacedUpdaterPath(Executable())));
  // With both present nothing moves.
  WriteBytes(ReplacedUpdaterPath(Executable()), new_);
  RestoreUpdaterExecutable(*platform::DefaultFileSystem(), Executable(), nullptr);
  EXPECT_EQ(ReadBytes(Executable()), old_);
  EXPECT_EQ(ReadBytes(ReplacedUpdaterPath(Executable())), new_);
}

// A staged program passes only by exiting 0 within the bound; one that hangs is killed.
TEST_F(UpdaterSwapTest, TheSelfCheckPassesOnlyAProgramThatExitsZeroInTime) {
  FreshFolder();
  struct Case {
    const char* script;
    bool passes;
  };
  const Case cases[] = {
      {"#!/bin/sh\ntest \"$1\" = --self-check && exit 0\nexit 9\n", true},
      {"#!/bin/sh\nexit 1\n", false},
      {"#!/bin/sh\nkill -9 $$\n", false},
      {"#!/bin/sh\nexec sleep 30\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const std::string program = folder_.File("candidate");
    std::filesystem::remove(program);
    WriteBytes(program, std::vector<uint8_t>(c.script, c.script + std::strlen(c.script)));
    ::chmod(program.c_str(), 0755);
    const auto started = std::chrono::steady_clock::now();
    const platform::Status checked = RunSelfCheck(program, 300);
    EXPECT_EQ(checked.ok(), c.passes) << checked.message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
  EXPECT_FALSE(RunSelfCheck(folder_.File("missing"), 300).ok());
}

}  // namespace
}  // namespace qx
