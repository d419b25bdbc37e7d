#include "package/package_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "codec/package_file.h"
#include "log/update_log.h"
#include "package/host_digest.h"
#include "package/package_update.h"
#include "support/fake_env.h"
#include "support/fault_fs.h"
#include "unit/package_fetch/fetch_support.h"

namespace qx {
namespace {

using namespace qx::testing;

// Installs verified package files: the package is put where a download leaves it, as
// "2.6.0.BIN" in the installation folder, and installed as the run does after its signature check.
class InstallPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_host_ = SampleExecutable(70000, 1);
    WriteBytes(folder_.path() / "Quarrytone.exe", old_host_);
    ::chmod((folder_.path() / "Quarrytone.exe").c_str(), 0755);
  }

  bool Install(const std::vector<uint8_t>& package,
               platform::FileSystem* fs = platform::DefaultFileSystem()) {
    WriteBytes(PackagePath(), package);
    FetchEnvironment environment;
    environment.fs = fs;
    environment.folder = folder_.prefix();
    return InstallVerifiedPackage(PackagePath().string(), environment).ok();
  }

  fs::path Host() const { return folder_.path() / "Quarrytone.exe"; }
  fs::path Prev() const { return folder_.path() / "prev"; }
  fs::path PackagePath() const { return folder_.path() / "2.6.0.BIN"; }

  // The files after an installation that failed: as they were, the package file gone when it is
  // of no use, kept when the failure was the disk's.
  void ExpectRefused(std::map<std::string, std::vector<uint8_t>> before, const char* what,
                     bool packageKept = false) {
    if (packageKept) before["2.6.0.BIN"] = ReadBytes(PackagePath());
    EXPECT_EQ(Snapshot(folder_.path()), before) << what;
  }

  void ExpectInstalled(const std::vector<uint8_t>& host) {
    EXPECT_EQ(ReadBytes(Host()), host);
    EXPECT_EQ(ReadBytes(Prev()), old_host_);
    EXPECT_EQ(Snapshot(folder_.path()).size(), 2u) << "only Quarrytone.exe and prev";
  }

  TempDir folder_;
  std::vector<uint8_t> old_host_;
};

std::vector<uint8_t> BlockHeader(uint16_t uncompressed, uint16_t stored) {
  return {static_cast<uint8_t>(uncompressed), static_cast<uint8_t>(uncompressed >> 8),
          static_cast<uint8_t>(stored), static_cast<uint8_t>(stored >> 8)};
}

std::vector<uint8_t> Join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(InstallPackageTest, InstallsThePackageCases) {
  const std::vector<uint8_t> raw_block = SampleExecutable(65536, 7);
  // A block whose fields are equal is raw even when its bytes would decode as a coded stream.
  const std::vector<uint8_t> short_raw = BuildPackage(SampleExecutable(600, 3).data(), 600);
  const std::vector<uint8_t> short_raw_bytes(short_raw.begin() + 4, short_raw.end());
  const std::vector<uint8_t> compressible = SampleExecutable(65536 + 1000, 5);
  struct Case {
    const char* what;
    std::vector<uint8_t> package;
    std::vector<uint8_t> host;
  };
  const Case cases[] = {
      {"one raw block of 65,536 bytes", Join(BlockHeader(0, 0), raw_block), raw_block},
      {"a shorter coded last block", BuildPackage(compressible.data(), compressible.size()), compressible},
      {"equal fields over a coded stream",
       Join(BlockHeader(static_cast<uint16_t>(short_raw_bytes.size()),
                        static_cast<uint16_t>(short_raw_bytes.size())),
            short_raw_bytes),
       short_raw_bytes},
      {"many blocks", BuildPackage(SampleExecutable(300000, 9).data(), 300000), SampleExecutable(300000, 9)},
      {"many blocks of the optimal parse",
       BuildPackage(SampleExecutable(300000, 9).data(), 300000, 2, {}, BlockCoder::kOptimal),
       SampleExecutable(300000, 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    fs::remove(Prev());
    ASSERT_TRUE(Install(c.package));
    ExpectInstalled(c.host);
  }
  // The second case really ends in a coded block of 1,000 bytes.
  std::vector<PackageBlockInfo> blocks;
  ASSERT_TRUE(ListPackageBlocks(cases[1].package.data(), cases[1].package.size(), &blocks).ok());
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1].uncompressedSize, 1000u);
  EXPECT_FALSE(blocks[1].raw);
}

TEST_F(InstallPackageTest, ReplacesAnEarlierPrevAndKeepsTheFileMode) {
  WriteBytes(Prev(), Bytes("an older executable"));
  const std::vector<uint8_t> host = SampleExecutable(100000, 2);
  ASSERT_TRUE(Install(BuildPackage(host.data(), host.size())));
  ExpectInstalled(host);
  struct stat info;
  ASSERT_EQ(::stat(Host().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
}

TEST_F(InstallPackageTest, WorksWithoutAnEarlierHostExecutable) {
  fs::remove(Host());
  const std::vector<uint8_t> host = SampleExecutable(1000, 2);
  ASSERT_TRUE(Install(BuildPackage(host.data(), host.size())));
  EXPECT_EQ(ReadBytes(Host()), host);
  EXPECT_FALSE(fs::exists(Prev()));
}

TEST_F(InstallPackageTest, LeavesTheHostExecutableWhenThePackageIsMalformed) {
  const std::vector<uint8_t> host = SampleExecutable(140000, 4);
  const std::vector<uint8_t> good = BuildPackage(host.data(), host.size());
  std::vector<PackageBlockInfo> blocks;
  ASSERT_TRUE(ListPackageBlocks(good.data(), good.size(), &blocks).ok());
  const PackageBlockInfo* coded = nullptr;
  for (const auto& block : blocks) {
    if (!block.raw) coded = &block;
  }
  ASSERT_NE(coded, nullptr);
  std::vector<uint8_t> bad_block = good;
  // A back-reference before the start of the block cannot decode.
  std::fill(bad_block.begin() + coded->offset + 4, bad_block.begin() + coded->offset + 4 + coded->storedSize,
            0xFF);
  std::vector<uint8_t> ends_in_block(good.begin(), good.end() - 10);
  std::vector<uint8_t> ends_in_header = Join(good, {0x10, 0x00});
  struct Case {
    const char* what;
    std::vector<uint8_t> package;
    bool decompressError;
  };
  const Case cases[] = {
      {"a block that does not decode", bad_block, true},
      {"a package that ends inside a block", ends_in_block, false},
      {"a package that ends inside a block header", ends_in_header, false},
      {"stored length 65,536 with a shorter block", Join(BlockHeader(100, 0), std::vector<uint8_t>(65536, 1)),
       true},
      {"an empty package", {}, false},
  };
  for (const Case& c : cases) {
    SetUp();
    const auto before = Snapshot(folder_.path());
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(Install(c.package)) << c.what;
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, c.decompressError ? "Decompress error\n" : "") << c.what;
    ExpectRefused(before, c.what);
  }
}

TEST_F(InstallPackageTest, LeavesTheHostExecutableWhenTheNewOneCannotBeWritten) {
  // The first file operation, creating the new executable, is refused.
  WriteBytes(Prev(), Bytes("an older executable"));
  const auto before = Snapshot(folder_.path());
  const std::vector<uint8_t> host = SampleExecutable(1000, 2);
  testing::FaultInjectingFileSystem refusing(platform::DefaultFileSystem());
  refusing.FailAt(1);
  EXPECT_FALSE(Install(BuildPackage(host.data(), host.size()), &refusing));
  // The verified package stays for the next start: the disk, not the package, failed.
  ExpectRefused(before, "new executable refused", true);
}

TEST_F(InstallPackageTest, NothingPlantedUnderATemporaryNameIsWrittenThrough) {
  // Links and folders under the names temporary files once had, and where "prev" goes: the
  // installation writes only files it created itself, and a victim elsewhere stays as it was.
  TempDir elsewhere;
  const fs::path victim = elsewhere.path() / "victim";
  WriteBytes(victim, Bytes("precious"));
  ::chmod(victim.c_str(), 0600);
  for (const char* name : {"Quarrytone.exe.tmp", "prev.tmp", "prev.tmp.tmp"}) {
    fs::create_symlink(victim, folder_.path() / name);
  }
  fs::create_directory(folder_.path() / "config.cfg.tmp");
  const std::vector<uint8_t> host = SampleExecutable(100000, 3);
  ASSERT_TRUE(Install(BuildPackage(host.data(), host.size())));
  EXPECT_EQ(ReadBytes(Host()), host);
  EXPECT_EQ(ReadBytes(Prev()), old_host_);
  EXPECT_EQ(ReadBytes(victim), Bytes("precious"));
  struct stat info;
  ASSERT_EQ(::stat(victim.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // A folder where "prev" goes: the new executable is still installed, and the log says why
  // "prev" was not kept.
  fs::remove(Prev());
  fs::create_directory(Prev());
  WriteBytes(Prev() / "inside", Bytes("x"));
  const std::vector<uint8_t> newer = SampleExecutable(100000, 4);
  ASSERT_TRUE(Install(BuildPackage(newer.data(), newer.size())));
  EXPECT_EQ(ReadBytes(Host()), newer);
  EXPECT_TRUE(fs::is_directory(Prev()));
}

// A file system whose rename onto the host executable takes a quarter of a second of the fake
// clock.
class SlowSwap : public FileSystemWrapper {
 public:
  SlowSwap(FakeClock* clock, std::string host)
      : FileSystemWrapper(platform::DefaultFileSystem()), clock_(clock), host_(std::move(host)) {}
  platform::Status RenameFile(const std::string& from, const std::string& to) override {
    if (to == host_) clock_->AdvanceMillis(250);
    return FileSystemWrapper::RenameFile(from, to);
  }

 private:
  FakeClock* clock_;
  std::string host_;
};

TEST_F(InstallPackageTest, TheInstallLineIsTimedOnTheRunsClock) {
  FakeEnv env(FakeClock::Mode::kTestAdvances);
  SlowSwap files(&env.clock, Host().string());
  TempDir logFolder;
  UpdateLog log(platform::DefaultEnv(), (logFolder.path() / "update.log").string());
  const std::vector<uint8_t> host = SampleExecutable(5000, 7);
  WriteBytes(PackagePath(), BuildPackage(host.data(), host.size()));
  FetchEnvironment environment;
  environment.env = &env;
  environment.fs = &files;
  environment.folder = folder_.prefix();
  environment.log = &log;
  ASSERT_TRUE(InstallVerifiedPackage(PackagePath().string(), environment).ok());
  const std::string text = ReadText(logFolder.path() / "update.log");
  EXPECT_NE(text.find("step=install outcome=ok bytes=5000 seconds=0.250"), std::string::npos) << text;
}

// A file service on a volume that keeps one name per file (FAT, some shares).
class RefusingLinks : public testing::FileSystemWrapper {
 public:
  RefusingLinks() : FileSystemWrapper(platform::DefaultFileSystem()) {}
  platform::Status LinkFile(const std::string& from, const std::string&) override {
    return platform::Status::Unsupported(from + ": one name per file");
  }
};

TEST_F(InstallPackageTest, KeepsTheOldExecutableAsPrevByALinkOrElseACopy) {
  const std::vector<uint8_t> host = SampleExecutable(200000, 13);
  const std::vector<uint8_t> package = BuildPackage(host.data(), host.size());
  struct stat old_file;
  ASSERT_EQ(::stat(Host().c_str(), &old_file), 0);
  ASSERT_TRUE(Install(package));
  ExpectInstalled(host);
  struct stat prev_file;
  ASSERT_EQ(::stat(Prev().c_str(), &prev_file), 0);
  EXPECT_EQ(prev_file.st_ino, old_file.st_ino) << "prev is a copy, not the old file itself";
  EXPECT_EQ(prev_file.st_nlink, 1u);

  SetUp();
  RefusingLinks refusing;
  ASSERT_TRUE(Install(package, &refusing));
  ExpectInstalled(host);
}

// A run stopped right after it linked the old executable to "prev.tmp" leaves a second name of
// the host executable there; the next installation replaces it and keeps the real old release.
TEST_F(InstallPackageTest, AStaleLinkOfTheHostUnderPendingPrevIsReplaced) {
  const std::vector<uint8_t> host = SampleExecutable(100000, 14);
  ASSERT_TRUE(
      platform::DefaultFileSystem()->LinkFile(Host().string(), (folder_.path() / "prev.tmp").string()).ok());
  ASSERT_TRUE(Install(BuildPackage(host.data(), host.size())));
  ExpectInstalled(host);
}

TEST_F(InstallPackageTest, AFreshInstallationGetsARunnableExecutable) {
  fs::remove(Host());
  const std::vector<uint8_t> host = SampleExecutable(5000, 5);
  ASSERT_TRUE(Install(BuildPackage(host.data(), host.size())));
  EXPECT_EQ(ReadBytes(Host()), host);
  struct stat info;
  ASSERT_EQ(::stat(Host().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(Prev()));
}

TEST_F(InstallPackageTest, AnOutputAlreadyInPlaceRecordsTheVersionAndKeepsPrev) {
  // A run stopped after its swap: the new executable is in place, the version is not recorded,
  // and "prev" holds the release before last unless the copy of the real previous one was kept.
  const std::vector<uint8_t> host = SampleExecutable(90000, 6);
  for (bool copy_kept : {false, true}) {
    SCOPED_TRACE(copy_kept ? "copy of the previous release kept" : "no copy");
    SetUp();
    WriteBytes(Host(), host);
    WriteBytes(Prev(), Bytes("the release before last"));
    if (copy_kept) WriteBytes(folder_.path() / "prev.tmp", old_host_);
    ASSERT_TRUE(Install(BuildPackage(host.data(), host.size())));
    EXPECT_EQ(ReadBytes(Host()), host);
    EXPECT_EQ(ReadBytes(Prev()), copy_kept ? old_host_ : Bytes("the release before last"));
    EXPECT_EQ(Snapshot(folder_.path()).size(), 2u);
  }
}

TEST_F(InstallPackageTest, DecodesLargePackagesInOrderOnAllCores) {
  // Several batches of blocks, coded and raw mixed, with a short last block.
  const std::vector<uint8_t> host = SampleExecutable(64 * 65536 * 3 + 12345, 11);
  ASSERT_TRUE(Install(BuildPackage(host.data(), host.size(), 2)));
  ExpectInstalled(host);
}

TEST_F(InstallPackageTest, ACancelledInstallationChangesNothingAndKeepsThePackage) {
  const std::vector<uint8_t> host = SampleExecutable(200000, 12);
  const std::vector<uint8_t> package = BuildPackage(host.data(), host.size());
  WriteBytes(PackagePath(), package);
  const auto before = Snapshot(folder_.path());
  platform::CancelSignal cancel;
  cancel.Cancel();
  FetchEnvironment environment;
  environment.folder = folder_.prefix();
  environment.cancel = &cancel;
  EXPECT_TRUE(InstallVerifiedPackage(PackagePath().string(), environment).IsCancelled());
  EXPECT_EQ(Snapshot(folder_.path()), before);
}

// The host's digest begun early (from the session's thread, more than once) is the one the delta's
// name would get from hashing at the time; without a start it is hashed on the spot; without a
// host executable there is none either way.
TEST_F(InstallPackageTest, TheHostDigestBegunEarlyIsTheHostsDigest) {
  platform::FileSystem& fs = *platform::DefaultFileSystem();
  platform::Sha256Digest expected{};
  ASSERT_TRUE(HashHostExecutable(fs, folder_.prefix(), &expected));
  for (bool started : {true, false}) {
    SCOPED_TRACE(started ? "started early" : "not started");
    HostDigestTask task;
    if (started) {
      std::thread session([&] { task.Start(fs, folder_.prefix()); });
      task.Start(fs, folder_.prefix());
      session.join();
    }
    platform::Sha256Digest digest{};
    ASSERT_TRUE(task.Get(fs, folder_.prefix(), &digest));
    EXPECT_EQ(digest, expected);
  }
  fs::remove(Host());
  HostDigestTask task;
  task.Start(fs, folder_.prefix());
  platform::Sha256Digest digest{};
  EXPECT_FALSE(task.Get(fs, folder_.prefix(), &digest));
}

// Runs one installation on a fresh folder under the fault-injecting file service, failing or
// stopping each operation in turn, then the next start's installation of the same package, and
// checks that the host executable is always complete and the real previous release is never lost.
class InstallCrashSafety : public InstallPackageTest {
 protected:
  int CountOperations(const std::vector<uint8_t>& package, platform::FileSystem* base) {
    SetUp();
    testing::FaultInjectingFileSystem fs(base);
    EXPECT_TRUE(Install(package, &fs));
    return fs.operations();
  }
};

TEST_F(InstallCrashSafety, EveryFailureOrStopLeavesACompleteHostAndThePreviousRelease) {
  const std::vector<uint8_t> host = SampleExecutable(150000, 8);
  const std::vector<uint8_t> package = BuildPackage(host.data(), host.size());
  const std::vector<uint8_t> older = Bytes("an older executable");
  RefusingLinks refusing;
  for (platform::FileSystem* base :
       {platform::DefaultFileSystem(), static_cast<platform::FileSystem*>(&refusing)}) {
    const int operations = CountOperations(package, base);
    ASSERT_GT(operations, 5);
    for (int step = 1; step <= operations; ++step) {
      for (bool stop : {false, true}) {
        SCOPED_TRACE(std::string(base == &refusing ? "links refused, " : "") + (stop ? "stop" : "failure") +
                     " at operation " + std::to_string(step));
        SetUp();
        WriteBytes(Prev(), older);
        WriteBytes(PackagePath(), package);
        {
          testing::FaultInjectingFileSystem fs(base);
          if (stop) {
            fs.StopAt(step);
          } else {
            fs.FailAt(step);
          }
          FetchEnvironment environment;
          environment.fs = &fs;
          environment.folder = folder_.prefix();
          const bool installed = InstallVerifiedPackage(PackagePath().string(), environment).ok();
          const std::vector<uint8_t> now = ReadBytes(Host());
          const std::vector<uint8_t> prev = ReadBytes(Prev());
          ASSERT_TRUE(now == old_host_ || now == host) << "host executable is partial";
          EXPECT_TRUE(prev == old_host_ || prev == older) << "prev is partial";
          // "prev" changes only once the new executable is in place.
          if (now == old_host_) {
            EXPECT_EQ(prev, older);
          }
          if (installed) {
            EXPECT_EQ(now, host);
            continue;
          }
        }
        // The next start is offered the same version again and installs it from the package file,
        // which a failed run keeps (unless the failure struck while it was being removed).
        ASSERT_TRUE(Install(package));
        EXPECT_EQ(ReadBytes(Host()), host);
        EXPECT_EQ(ReadBytes(Prev()), old_host_) << "the real previous release is lost";
      }
    }
  }
}

}  // namespace
}  // namespace qx
