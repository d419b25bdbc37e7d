// Download and installation of an announced package from qxstore on loopback, through the
// entry points that the run sequence calls.
#include <gtest/gtest.h>
#include <unistd.h>

#include "integration/package_fetch/qxstore_process.h"
#include "package/package_download.h"
#include "package/package_file.h"
#include "package/package_install.h"
#include "package/package_update.h"
#include "unit/package_fetch/fetch_support.h"

namespace qx {
namespace {

using namespace qx::testing;

class DownloadInstallTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    ASSERT_TRUE(InitializeStorageClient());
    signer_ = new PackageSigner();
  }
  static void TearDownTestSuite() {
    delete signer_;
    TeardownStorageClient();
  }

  void SetUp() override {
    ASSERT_TRUE(signer_->ok());
    host_cn_ = SampleExecutable(150000, 21);
    host_hk_ = SampleExecutable(150000, 22);
    Publish("qx-update-cn-main", kPackageKey, BuildPackage(host_cn_.data(), host_cn_.size()));
    Publish("qx-update-hk", kPackageKey, BuildPackage(host_hk_.data(), host_hk_.size()));
    StartStore();
    old_host_ = SampleExecutable(5000, 23);
    WriteBytes(Installation() / "Quarrytone.exe", old_host_);
    AnnounceUpdate(kEnglish);
  }

  void TearDown() override {
    if (!saved_directory_.empty()) {
      ASSERT_EQ(::chdir(saved_directory_.c_str()), 0);
    }
  }

  void StartStore(const std::vector<std::string>& flags = {}) {
    store_ = std::make_unique<QxStoreProcess>();
    ASSERT_TRUE(store_->Start(Root().string(), (folder_.path() / "qxstore.log").string(), flags));
    settings_.endpointCn = store_->PathStyleEndpoint();
    settings_.endpointHk = store_->VirtualHostEndpoint();
    settings_.bucketCn = "qx-update-cn-main";
    settings_.bucketHk = "qx-update-hk";
    settings_.accessKeyId = kStoreKeyId;
    settings_.accessKeySecret = kStoreSecret;
    settings_.publicKey = signer_->publicKey();
  }

  // Puts a package and its signature object into a bucket.
  void Publish(const std::string& bucket, const std::string& key, const std::vector<uint8_t>& package) {
    WriteBytes(Root() / bucket / key, package);
    WriteBytes(Root() / bucket / (key + ".sig"), signer_->Sign(key, package));
  }

  fs::path Root() const { return folder_.path() / "root"; }
  fs::path Installation() const { return folder_.path() / "installation"; }

  // The run sequence installs into the working directory.
  void EnterInstallation() {
    char directory[4096];
    ASSERT_NE(::getcwd(directory, sizeof directory), nullptr);
    saved_directory_ = directory;
    ASSERT_EQ(::chdir(Installation().c_str()), 0);
  }

  static PackageSigner* signer_;
  TempFolder folder_;
  std::unique_ptr<QxStoreProcess> store_;
  DeploymentSettings settings_;
  std::vector<uint8_t> host_cn_, host_hk_, old_host_;
  std::string saved_directory_;
};

PackageSigner* DownloadInstallTest::signer_ = nullptr;

TEST_F(DownloadInstallTest, DownloadsFromTheEndpointAndBucketOfTheLanguage) {
  const std::vector<uint8_t> package_cn = ReadBytes(Root() / "qx-update-cn-main" / kPackageKey);
  const std::vector<uint8_t> package_hk = ReadBytes(Root() / "qx-update-hk" / kPackageKey);
  for (int32_t language : {kLanguageChinese, kEnglish, 0, 1041}) {
    SCOPED_TRACE(language);
    AnnounceUpdate(language);
    std::unique_ptr<PackageDownload> download = DownloadPackage(settings_);
    ASSERT_NE(download, nullptr) << StatusText();
    const std::vector<uint8_t>& expected = language == kLanguageChinese ? package_cn : package_hk;
    ASSERT_EQ(download->size, expected.size());
    ASSERT_EQ(download->image.size(), expected.size() + 1);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), download->image.begin()));
    EXPECT_EQ(download->image.back(), 0);
    EXPECT_GT(download->bodyBuffers.size(), 1u);
    EXPECT_EQ(TheRunState().ReceivedBytes.load(), static_cast<float>(expected.size()));
    const char* bucket = language == kLanguageChinese ? "qx-update-cn-main" : "qx-update-hk";
    EXPECT_EQ(download->signature, ReadBytes(Root() / bucket / "qx/2/6.0.BIN.sig"));
    EXPECT_EQ(download->signature.size(), 64u);
    EXPECT_EQ(TheRunState().UpdateState.load(), kUpdateDue);
  }
}

TEST_F(DownloadInstallTest, DownloadsAnEmptyObject) {
  WriteBytes(Root() / "qx-update-hk" / kPackageKey, {});
  std::unique_ptr<PackageDownload> download = DownloadPackage(settings_);
  ASSERT_NE(download, nullptr);
  EXPECT_EQ(download->size, 0u);
  EXPECT_EQ(download->image, std::vector<uint8_t>{0});
  EXPECT_EQ(TheRunState().ReceivedBytes.load(), 0.0f);
}

TEST_F(DownloadInstallTest, InstallsTheDownloadedPackageInTheWorkingDirectory) {
  for (int32_t language : {kEnglish, kLanguageChinese}) {
    SCOPED_TRACE(language);
    WriteBytes(Installation() / "Quarrytone.exe", old_host_);
    AnnounceUpdate(language);
    EnterInstallation();
    DownloadAndInstallPackage(settings_);
    const std::vector<uint8_t>& expected = language == kLanguageChinese ? host_cn_ : host_hk_;
    EXPECT_EQ(ReadBytes(Installation() / "Quarrytone.exe"), expected);
    EXPECT_EQ(ReadBytes(Installation() / "prev"), old_host_);
    EXPECT_FALSE(fs::exists(Installation() / "2.6.0.BIN"));
    EXPECT_EQ(Snapshot(Installation()).size(), 2u);
    EXPECT_EQ(TheRunState().UpdateState.load(), kUpdateEnded);
    EXPECT_EQ(StatusText(),
              language == kLanguageChinese ? kCompletionMessageChinese : kCompletionMessageEnglish);
    EXPECT_TRUE(VersionIs(2, 6, 0));
    EXPECT_EQ(TheRunState().ExpectedPackageSize.load(), TheRunState().ReceivedBytes.load());
  }
}

// What a failure case changes: the store or the settings, for the bucket and endpoint of the
// language under test.
struct Arrangement {
  DownloadInstallTest* test;
  std::string bucket;
  std::string* endpoint;
};

TEST_F(DownloadInstallTest, AFailedFetchChangesNothing) {
  struct Case {
    const char* what;
    std::vector<std::string> storeFlags;
    // Changes the store or the settings for the bucket and endpoint of the language.
    std::function<void(const Arrangement&)> arrange;
  };
  const Case cases[] = {
      {"missing object",
       {},
       [](const Arrangement& a) { fs::remove(a.test->Root() / a.bucket / kPackageKey); }},
      {"missing bucket",
       {},
       [](const Arrangement& a) {
         a.test->settings_.bucketHk = a.test->settings_.bucketCn = "qx-update-nowhere";
       }},
      {"wrong secret",
       {},
       [](const Arrangement& a) { a.test->settings_.accessKeySecret = "Not-The-Secret-Of-The-Store-00"; }},
      {"no access key configured", {}, [](const Arrangement& a) { a.test->settings_.accessKeyId.clear(); }},
      {"server error", {"--fail-status", "500"}, nullptr},
      {"body cut short", {"--cut-body-at", "1000"}, nullptr},
      {"refused connection",
       {},
       [](const Arrangement& a) { *a.endpoint = "127.0.0.1:" + std::to_string(ClosedLoopbackPort()); }},
      {"missing signature object",
       {},
       [](const Arrangement& a) { fs::remove(a.test->Root() / a.bucket / "qx/2/6.0.BIN.sig"); }},
      {"oversized signature object",
       {},
       [](const Arrangement& a) {
         WriteBytes(a.test->Root() / a.bucket / "qx/2/6.0.BIN.sig", std::vector<uint8_t>(5000, 1));
       }},
      {"old package under the new key",
       {},
       [](const Arrangement& a) {
         const std::vector<uint8_t> old_package =
             BuildPackage(a.test->old_host_.data(), a.test->old_host_.size());
         WriteBytes(a.test->Root() / a.bucket / kPackageKey, old_package);
         WriteBytes(a.test->Root() / a.bucket / "qx/2/6.0.BIN.sig",
                    signer_->Sign("qx/2/5.0.BIN", old_package));
       }},
  };
  EnterInstallation();
  for (const Case& c : cases) {
    for (int32_t language : {kEnglish, kLanguageChinese}) {
      SCOPED_TRACE(std::string(c.what) + (language == kLanguageChinese ? " (Chinese)" : " (English)"));
      SetUp();
      AnnounceUpdate(language);
      if (!c.storeFlags.empty()) StartStore(c.storeFlags);
      const bool chinese = language == kLanguageChinese;
      if (c.arrange) {
        c.arrange({this, chinese ? settings_.bucketCn : settings_.bucketHk,
                   chinese ? &settings_.endpointCn : &settings_.endpointHk});
      }
      const auto before = Snapshot(Installation());
      DownloadAndInstallPackage(settings_);
      EXPECT_EQ(Snapshot(Installation()), before);
      EXPECT_EQ(StatusText(), language == kLanguageChinese ? kFaultMessageChinese : kFaultMessageEnglish);
      EXPECT_EQ(TheRunState().UpdateState.load(), kUpdateDue);
      EXPECT_TRUE(VersionIs(2, 5, 9999));
    }
  }
}

TEST_F(DownloadInstallTest, AStalledBodyFailsTheDownload) {
  StartStore({"--stall-body-at", "1000", "--stall-seconds", "30"});
  platform::HttpTransferLimits limits;
  limits.lowSpeedSeconds = 1;
  EXPECT_EQ(DownloadPackage(settings_, limits), nullptr);
  EXPECT_EQ(StatusText(), kFaultMessageEnglish);
  EXPECT_EQ(TheRunState().UpdateState.load(), kUpdateDue);
}

}  // namespace
}  // namespace qx
