// The storage client against qxstore on loopback: statuses, error details, bodies, transfer faults.
#include <gtest/gtest.h>

#include "integration/package_fetch/qxstore_process.h"
#include "storage/client.h"
#include "storage/http_date.h"
#include "support/fake_env.h"
#include "unit/package_fetch/fetch_support.h"

namespace qx {
namespace {

using namespace qx::testing;

// Exercises the storage client end to end: each test puts objects in a temporary root, has a real
// store process serve that root over loopback, and compares the status and body buffers that come
// back with what was written. SetUp only lays down the files; a test starts the store itself,
// because the start flags decide how it behaves. The platform HTTP client is set up once for the
// suite and must outlast every request in it. Options fills in credentials the store accepts, so a
// failure case changes only the part it is about.
class StorageFetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(platform::InitializeHttpClient()); }
  static void TearDownTestSuite() { platform::TeardownHttpClient(); }

  void SetUp() override {
    // Other numbers in the tests lean on this size: the cut at 70000, the stall at 1000 and the
    // limit of 150000 all fall inside the 200000 bytes, and one case sets the limit to exactly
    // 200000. Change them together.
    body_ = SampleExecutable(200000, 3);
    WriteBytes(Root() / "qx-update-hk" / "qx" / "2" / "6.0.BIN", body_);
    WriteBytes(Root() / "qx-update-hk" / "qx" / "2" / "empty.BIN", {});
  }

  fs::path Root() const { return folder_.path() / "root"; }
  std::string LogPath() const { return (folder_.path() / "qxstore.log").string(); }

  void StartStore(const std::vector<std::string>& extra = {}) {
    ASSERT_TRUE(store_.Start(Root().string(), LogPath(), extra));
  }

  StorageOptions Options(const std::string& endpoint, const std::string& secret = kStoreSecret) const {
    StorageOptions options;
    options.endpoint = endpoint;
    options.accessKeyId = kStoreKeyId;
    options.accessKeySecret = secret;
    return options;
  }

  static std::vector<uint8_t> Joined(const StorageObject& object) {
    std::vector<uint8_t> joined;
    for (const auto& buffer : object.body) joined.insert(joined.end(), buffer.begin(), buffer.end());
    return joined;
  }

  TempDir folder_;
  QxStoreProcess store_;
  std::vector<uint8_t> body_;
};

TEST_F(StorageFetchTest, FetchesAnObjectInSeveralBuffersInBothStyles) {
  StartStore();
  for (const std::string& endpoint :
       {store_.PathStyleEndpoint(), store_.VirtualHostEndpoint(), "http://" + store_.PathStyleEndpoint()}) {
    StorageObject object = GetObjectToBuffers(Options(endpoint), "qx-update-hk", "qx/2/6.0.BIN");
    EXPECT_EQ(object.status.http_status(), 200) << endpoint << " " << object.status.service_code();
    EXPECT_TRUE(object.status.ok());
    EXPECT_EQ(object.status.request_id().size(), 24u);
    EXPECT_GT(object.body.size(), 1u) << "the body should arrive in several buffers";
    EXPECT_EQ(Joined(object), body_) << endpoint;
  }
}

TEST_F(StorageFetchTest, FetchesAnEmptyObject) {
  StartStore();
  StorageObject object =
      GetObjectToBuffers(Options(store_.PathStyleEndpoint()), "qx-update-hk", "qx/2/empty.BIN");
  EXPECT_EQ(object.status.http_status(), 200);
  // The buffers are joined before the check, so it holds whether the client returns no buffer at
  // all or an empty one.
  EXPECT_TRUE(Joined(object).empty());
}

TEST_F(StorageFetchTest, ReportsTheServiceErrorDetails) {
  StartStore();
  struct Case {
    const char* what;
    const char* bucket;
    const char* key;
    std::string secret;
    int32_t code;
    const char* errorCode;
  };
  const Case cases[] = {
      {"missing object", "qx-update-hk", "qx/2/7.0.BIN", kStoreSecret, 404, "NoSuchKey"},
      {"missing bucket", "qx-update-cn-main", "qx/2/6.0.BIN", kStoreSecret, 404, "NoSuchBucket"},
      {"wrong secret", "qx-update-hk", "qx/2/6.0.BIN", "Another-Secret-Of-30-Characters", 403,
       "SignatureDoesNotMatch"},
  };
  for (const Case& c : cases) {
    StorageObject object = GetObjectToBuffers(Options(store_.PathStyleEndpoint(), c.secret), c.bucket, c.key);
    EXPECT_EQ(object.status.http_status(), c.code) << c.what;
    EXPECT_FALSE(object.status.ok()) << c.what;
    EXPECT_EQ(object.status.service_code(), c.errorCode) << c.what;
    EXPECT_FALSE(object.status.message().empty()) << c.what;
    EXPECT_EQ(object.status.request_id().size(), 24u) << c.what;
  }

  StorageOptions other_id = Options(store_.PathStyleEndpoint());
  other_id.accessKeyId = "LTAI5tSomeoneElse";
  EXPECT_EQ(GetObjectToBuffers(other_id, "qx-update-hk", "qx/2/6.0.BIN").status.service_code(),
            "InvalidAccessKeyId");

  // A machine whose wall clock is an hour behind signs with that date, is refused for it, and
  // signs again with the store's time from the refusal.
  FakeEnv late_clock;
  late_clock.wallClockOffsetSeconds = -3600;
  StorageOptions late = Options(store_.PathStyleEndpoint());
  late.env = &late_clock;
  StorageObject corrected = GetObjectToBuffers(late, "qx-update-hk", "qx/2/6.0.BIN");
  EXPECT_TRUE(corrected.status.ok()) << corrected.status.message();
  EXPECT_NEAR(static_cast<double>(late.clock->offset()), 3600.0, 5.0);
}

TEST_F(StorageFetchTest, TakesAStatusWithABodyThatIsNotXml) {
  StartStore({"--fail-status", "500"});
  StorageObject object =
      GetObjectToBuffers(Options(store_.PathStyleEndpoint()), "qx-update-hk", "qx/2/6.0.BIN");
  EXPECT_EQ(object.status.http_status(), 500);
  // The error code stays empty when the body gives none, yet the request id is still expected, so
  // it cannot depend on an XML body.
  EXPECT_EQ(object.status.service_code(), "");
  EXPECT_EQ(object.status.request_id().size(), 24u);
}

TEST_F(StorageFetchTest, ReportsTransferFaultsByKind) {
  struct Case {
    const char* what;
    std::vector<std::string> storeFlags;
    int64_t bodyLimit;
    platform::Status::Code code;
  };
  // The limit of 1 << 30 is 1073741824 bytes, far above the object's 200000, so it plays no part
  // in the first two cases. The last case fixes the boundary: a body of 200000 bytes under a limit
  // of 200000 is already too large, so a body must be strictly smaller than the limit to pass.
  const Case cases[] = {
      {"body cut short", {"--cut-body-at", "70000"}, int64_t{1} << 30, platform::Status::Code::kCutShort},
      {"body stalled",
       {"--stall-body-at", "1000", "--stall-seconds", "30"},
       int64_t{1} << 30,
       platform::Status::Code::kTimeout},
      {"body over the limit", {}, 150000, platform::Status::Code::kTooLarge},
      {"body exactly at the limit", {}, 200000, platform::Status::Code::kTooLarge},
  };
  for (const Case& c : cases) {
    // Faults are chosen by start flags, so every case runs a store of its own and the fixture's
    // store_ stays unstarted.
    QxStoreProcess store;
    ASSERT_TRUE(store.Start(Root().string(), LogPath(), c.storeFlags)) << c.what;
    StorageOptions options = Options(store.PathStyleEndpoint());
    // The stall is noticed within seconds: the client averages the speed over a few seconds.
    options.limits.lowSpeedSeconds = 1;
    options.limits.bodyLimitBytes = c.bodyLimit;
    StorageObject object = GetObjectToBuffers(options, "qx-update-hk", "qx/2/6.0.BIN");
    EXPECT_EQ(object.status.code(), c.code) << c.what << " " << object.status.message();
    EXPECT_FALSE(object.status.ok()) << c.what;
  }
  // Nothing answers on this port, so the code "ConnectionFailed" comes from the client and not
  // from a service.
  StorageObject refused = GetObjectToBuffers(Options("127.0.0.1:" + std::to_string(ClosedLoopbackPort())),
                                             "qx-update-hk", "qx/2/6.0.BIN");
  EXPECT_EQ(refused.status.code(), platform::Status::Code::kConnect);
  EXPECT_EQ(refused.status.service_code(), "ConnectionFailed");
}

TEST_F(StorageFetchTest, LogsOneLinePerRequestWithoutTheSecret) {
  StartStore();
  GetObjectToBuffers(Options(store_.PathStyleEndpoint()), "qx-update-hk", "qx/2/6.0.BIN");
  GetObjectToBuffers(Options(store_.PathStyleEndpoint()), "qx-update-hk", "qx/2/7.0.BIN");
  // The log is read only after the stop; read earlier, the count below could miss a line still
  // being written.
  store_.Stop();
  const std::vector<uint8_t> log = ReadBytes(LogPath());
  const std::string text(log.begin(), log.end());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_NE(text.find("status=200"), std::string::npos) << text;
  EXPECT_NE(text.find("status=404 code=NoSuchKey"), std::string::npos) << text;
  EXPECT_EQ(text.find(kStoreSecret), std::string::npos);
  EXPECT_EQ(text.find("Authorization"), std::string::npos);
}

TEST_F(StorageFetchTest, TakesTheSecretFromAFileOrTheCommandLine) {
  WriteBytes(folder_.path() / "secret.txt", Bytes(std::string(kStoreSecret) + "\n"));
  const std::vector<std::vector<std::string>> sources = {
      {"--access-key-secret-file", (folder_.path() / "secret.txt").string()},
      {"--access-key-secret", kStoreSecret},
  };
  for (const auto& source : sources) {
    QxStoreProcess store;
    ASSERT_TRUE(store.Start(Root().string(), LogPath(), source, false)) << source[0];
    EXPECT_EQ(GetObjectToBuffers(Options(store.PathStyleEndpoint()), "qx-update-hk", "qx/2/6.0.BIN")
                  .status.http_status(),
              200)
        << source[0];
  }
  QxStoreProcess without_secret;
  EXPECT_FALSE(without_secret.Start(Root().string(), LogPath(), {}, false));
}

}  // namespace
}  // namespace qx
