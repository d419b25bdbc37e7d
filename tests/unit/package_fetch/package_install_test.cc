#include "package/package_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "package/package_file.h"
#include "platform/fault_fs.h"
#include "unit/package_fetch/fetch_support.h"

namespace qx {
namespace {

using namespace qx::testing;

class InstallPackageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signer_ = new PackageSigner(); }
  static void TearDownTestSuite() {
    delete signer_;
    signer_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(signer_->ok());
    AnnounceUpdate(kEnglish);
    settings_.publicKey = signer_->publicKey();
    old_host_ = SampleExecutable(70000, 1);
    WriteBytes(folder_.path() / "Quarrytone.exe", old_host_);
    ::chmod((folder_.path() / "Quarrytone.exe").c_str(), 0755);
  }

  bool Install(const std::vector<uint8_t>& package,
               platform::FileSystem* fs = platform::DefaultFileSystem()) {
    return Install(package, signer_->Sign(kPackageKey, package), fs);
  }
  bool Install(const std::vector<uint8_t>& package, const std::vector<uint8_t>& signature,
               platform::FileSystem* fs = platform::DefaultFileSystem()) {
    return InstallPackage(*fs, folder_.prefix(), settings_, MakeDownload(package, signature));
  }

  fs::path Host() const { return folder_.path() / "Quarrytone.exe"; }
  fs::path Prev() const { return folder_.path() / "prev"; }

  // The state after an installation that failed: nothing but the host executable (and what
  // was there before) on disk, the fault message, UpdateState 2, the old version recorded.
  void ExpectRefused(const std::map<std::string, std::vector<uint8_t>>& before, const char* what) {
    EXPECT_EQ(Snapshot(folder_.path()), before) << what;
    EXPECT_EQ(StatusText(), kFaultMessageEnglish) << what;
    EXPECT_EQ(TheRunState().UpdateState.load(), kUpdateDue) << what;
    EXPECT_TRUE(VersionIs(2, 5, 9999)) << what;
    EXPECT_EQ(TheRunState().ExpectedPackageSize.load(), 123456.0f) << what;
  }

  void ExpectInstalled(const std::vector<uint8_t>& host) {
    EXPECT_EQ(ReadBytes(Host()), host);
    EXPECT_EQ(ReadBytes(Prev()), old_host_);
    EXPECT_EQ(Snapshot(folder_.path()).size(), 2u) << "only Quarrytone.exe and prev";
    EXPECT_EQ(TheRunState().UpdateState.load(), kUpdateEnded);
    EXPECT_EQ(StatusText(), kCompletionMessageEnglish);
    EXPECT_EQ(TheRunState().ExpectedPackageSize.load(), TheRunState().ReceivedBytes.load());
    EXPECT_TRUE(VersionIs(2, 6, 0));
  }

  static PackageSigner* signer_;
  TempFolder folder_;
  DeploymentSettings settings_;
  std::vector<uint8_t> old_host_;
};

PackageSigner* InstallPackageTest::signer_ = nullptr;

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
  ASSERT_EQ(ListPackageBlocks(cases[1].package.data(), cases[1].package.size(), &blocks),
            PackageError::kNone);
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

TEST_F(InstallPackageTest, ShowsTheChineseCompletionText) {
  AnnounceUpdate(kLanguageChinese);
  const std::vector<uint8_t> host = SampleExecutable(1000, 2);
  ASSERT_TRUE(Install(BuildPackage(host.data(), host.size())));
  EXPECT_EQ(StatusText(), kCompletionMessageChinese);
  EXPECT_STREQ(kCompletionMessageChinese, "\xB8\xFC\xD0\xC2\xD2\xD1\xBE\xAD\xCD\xEA\xB3\xC9\xA3\xA1");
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
  ASSERT_EQ(ListPackageBlocks(good.data(), good.size(), &blocks), PackageError::kNone);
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
  // A folder in the way of the temporary file: the new executable cannot be created.
  fs::create_directory(folder_.path() / "Quarrytone.exe.tmp");
  const auto before = Snapshot(folder_.path());
  const std::vector<uint8_t> host = SampleExecutable(1000, 2);
  EXPECT_FALSE(Install(BuildPackage(host.data(), host.size())));
  ExpectRefused(before, "temporary file blocked");
  fs::remove(folder_.path() / "Quarrytone.exe.tmp");

  // A folder in the way of the package file.
  fs::create_directory(folder_.path() / "2.6.0.BIN");
  const auto before_package = Snapshot(folder_.path());
  EXPECT_FALSE(Install(BuildPackage(host.data(), host.size())));
  ExpectRefused(before_package, "package file blocked");
  EXPECT_FALSE(fs::exists(folder_.path() / "Quarrytone.exe.tmp"));
}

TEST_F(InstallPackageTest, InstallsNothingWithoutAValidSignature) {
  const std::vector<uint8_t> host = SampleExecutable(20000, 2);
  const std::vector<uint8_t> package = BuildPackage(host.data(), host.size());
  const std::vector<uint8_t> signature = signer_->Sign(kPackageKey, package);
  std::vector<uint8_t> tampered_package = package;
  tampered_package[tampered_package.size() / 2] ^= 1;
  std::vector<uint8_t> tampered_signature = signature;
  tampered_signature[10] ^= 0x40;
  PackageSigner other_signer;
  ASSERT_TRUE(other_signer.ok());

  struct Case {
    const char* what;
    std::vector<uint8_t> package;
    std::vector<uint8_t> signature;
    std::string publicKey;
  };
  const Case cases[] = {
      {"tampered package", tampered_package, signature, signer_->publicKey()},
      {"tampered signature", package, tampered_signature, signer_->publicKey()},
      {"missing signature", package, {}, signer_->publicKey()},
      {"short signature", package, std::vector<uint8_t>(signature.begin(), signature.end() - 1),
       signer_->publicKey()},
      {"signature by another key", package, other_signer.Sign(kPackageKey, package), signer_->publicKey()},
      {"signature for another object key", package, signer_->Sign("qx/2/5.0.BIN", package),
       signer_->publicKey()},
      {"no public key configured", package, signature, ""},
      {"malformed public key", package, signature, "not base64!"},
  };
  for (const Case& c : cases) {
    SetUp();
    settings_.publicKey = c.publicKey;
    const auto before = Snapshot(folder_.path());
    EXPECT_FALSE(Install(c.package, c.signature)) << c.what;
    ExpectRefused(before, c.what);
  }
}

// Runs one installation on a fresh folder under the fault-injecting file service and checks
// that the host executable is complete: the old one, or the new one.
class InstallCrashSafety : public InstallPackageTest {
 protected:
  int CountOperations(const std::vector<uint8_t>& package) {
    SetUp();
    platform::FaultInjectingFileSystem fs(platform::DefaultFileSystem());
    EXPECT_TRUE(Install(package, &fs));
    return fs.operations();
  }
};

TEST_F(InstallCrashSafety, EveryFailureOrStopLeavesACompleteHostExecutable) {
  const std::vector<uint8_t> host = SampleExecutable(150000, 8);
  const std::vector<uint8_t> package = BuildPackage(host.data(), host.size());
  const int operations = CountOperations(package);
  ASSERT_GT(operations, 5);
  for (int step = 1; step <= operations; ++step) {
    for (bool stop : {false, true}) {
      SCOPED_TRACE(std::string(stop ? "stop" : "failure") + " at operation " + std::to_string(step));
      SetUp();
      WriteBytes(Prev(), Bytes("an older executable"));
      platform::FaultInjectingFileSystem fs(platform::DefaultFileSystem());
      if (stop) {
        fs.StopAt(step);
      } else {
        fs.FailAt(step);
      }
      const bool installed = Install(package, &fs);
      const std::vector<uint8_t> now = ReadBytes(Host());
      EXPECT_TRUE(now == old_host_ || now == host) << "host executable is partial";
      if (!installed) {
        EXPECT_EQ(now, old_host_);
        EXPECT_EQ(TheRunState().UpdateState.load(), kUpdateDue);
        EXPECT_EQ(StatusText(), kFaultMessageEnglish);
        EXPECT_TRUE(VersionIs(2, 5, 9999));
        const std::vector<uint8_t> prev = ReadBytes(Prev());
        EXPECT_TRUE(prev == old_host_ || prev == Bytes("an older executable")) << "prev is partial";
        if (!stop) {
          EXPECT_FALSE(fs::exists(folder_.path() / "Quarrytone.exe.tmp"));
        }
      } else {
        EXPECT_EQ(now, host);
        EXPECT_EQ(ReadBytes(Prev()), old_host_);
      }
    }
  }
}

}  // namespace
}  // namespace qx
