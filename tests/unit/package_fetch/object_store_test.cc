// The answers of the local object store, without a socket: signatures, dates, styles, paths.
#include "object_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "package/storage_client.h"

namespace qx::store {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kNow = 1132253398;

class ObjectStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qx_object_store_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
    config_.root = base_ / "root";
    config_.accessKeyId = "id-1234567890abc";
    config_.accessKeySecret = "secret-of-thirty-characters-ab";
    fs::create_directories(config_.root / "qx-update-hk" / "qx" / "2");
    Write(config_.root / "qx-update-hk" / "qx" / "2" / "6.0.BIN", "package bytes");
    Write(base_ / "outside", "not to be served");
  }
  void TearDown() override { fs::remove_all(base_); }

  static void Write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  // A request signed like the client signs it, for `resource` ("/bucket/key").
  StoreRequest Signed(const std::string& host, const std::string& target, const std::string& resource,
                      int64_t when = kNow, const std::string& secret = "") const {
    StoreRequest request;
    request.method = "GET";
    request.host = host;
    request.target = target;
    request.date = FormatHttpDate(when);
    request.authorization =
        AuthorizationV1(config_.accessKeyId, secret.empty() ? config_.accessKeySecret : secret,
                        StringToSign("GET", "", "", request.date, {}, resource));
    return request;
  }

  StoreAnswer Answer(const StoreRequest& request) const {
    return AnswerRequest(config_, request, kNow, "RID");
  }

  fs::path base_;
  StoreConfig config_;
};

TEST_F(ObjectStoreTest, ServesAnObjectInBothStyles) {
  for (const StoreRequest& request :
       {Signed("127.0.0.1:9920", "/qx-update-hk/qx/2/6.0.BIN", "/qx-update-hk/qx/2/6.0.BIN"),
        Signed("[::1]:9920", "/qx-update-hk/qx/2/6.0.BIN", "/qx-update-hk/qx/2/6.0.BIN"),
        Signed("localhost:9920", "/qx-update-hk/qx/2/6.0.BIN", "/qx-update-hk/qx/2/6.0.BIN"),
        Signed("qx-update-hk.localhost:9920", "/qx/2/6.0.BIN", "/qx-update-hk/qx/2/6.0.BIN"),
        Signed("qx-update-hk.oss.example.com", "/qx/2/%36.0.BIN", "/qx-update-hk/qx/2/6.0.BIN")}) {
    StoreAnswer answer = Answer(request);
    EXPECT_EQ(answer.status, 200) << request.host << " " << answer.errorCode;
    ASSERT_TRUE(answer.body);
    EXPECT_EQ(*answer.body, "package bytes");
    EXPECT_EQ(answer.bucket, "qx-update-hk");
    EXPECT_EQ(answer.key, "qx/2/6.0.BIN");
  }
}

TEST_F(ObjectStoreTest, RefusesWithTheServiceErrorCodes) {
  const std::string target = "/qx-update-hk/qx/2/6.0.BIN";
  const std::string resource = target;
  StoreRequest unsigned_request = Signed("127.0.0.1", target, resource);
  unsigned_request.authorization.clear();
  StoreRequest bad_header = Signed("127.0.0.1", target, resource);
  bad_header.authorization = "AWS x:y";
  StoreRequest other_id = Signed("127.0.0.1", target, resource);
  other_id.authorization.replace(4, config_.accessKeyId.size(), "id-0000000000000");
  StoreRequest no_date = Signed("127.0.0.1", target, resource);
  no_date.date.clear();
  StoreRequest other_method = Signed("127.0.0.1", target, resource);
  other_method.method = "PUT";

  struct Case {
    const char* what;
    StoreRequest request;
    int status;
    const char* code;
  };
  const Case cases[] = {
      {"no authorization", unsigned_request, 403, "AccessDenied"},
      {"other scheme", bad_header, 403, "AccessDenied"},
      {"unknown key id", other_id, 403, "InvalidAccessKeyId"},
      {"no date", no_date, 403, "AccessDenied"},
      {"wrong secret", Signed("127.0.0.1", target, resource, kNow, "another-secret"), 403,
       "SignatureDoesNotMatch"},
      {"signed for another object", Signed("127.0.0.1", target, "/qx-update-hk/qx/2/7.0.BIN"), 403,
       "SignatureDoesNotMatch"},
      {"date 16 minutes late", Signed("127.0.0.1", target, resource, kNow - 16 * 60), 403,
       "RequestTimeTooSkewed"},
      {"date 16 minutes early", Signed("127.0.0.1", target, resource, kNow + 16 * 60), 403,
       "RequestTimeTooSkewed"},
      {"date 14 minutes late", Signed("127.0.0.1", target, resource, kNow - 14 * 60), 200, ""},
      {"missing key", Signed("127.0.0.1", "/qx-update-hk/qx/2/7.0.BIN", "/qx-update-hk/qx/2/7.0.BIN"), 404,
       "NoSuchKey"},
      {"key names a folder", Signed("127.0.0.1", "/qx-update-hk/qx/2", "/qx-update-hk/qx/2"), 404,
       "NoSuchKey"},
      {"missing bucket", Signed("127.0.0.1", "/qx-update-cn-main/k", "/qx-update-cn-main/k"), 404,
       "NoSuchBucket"},
      {"bad bucket name", Signed("127.0.0.1", "/Qx_Bucket/k", "/Qx_Bucket/k"), 400, "InvalidBucketName"},
      {"method", other_method, 405, "MethodNotAllowed"},
      {"query", Signed("127.0.0.1", target + "?acl", resource), 400, "InvalidArgument"},
  };
  for (const Case& c : cases) {
    StoreAnswer answer = Answer(c.request);
    EXPECT_EQ(answer.status, c.status) << c.what;
    EXPECT_EQ(answer.errorCode, c.code) << c.what;
    if (c.status != 200) {
      std::map<std::string, std::string> fields;
      ASSERT_TRUE(ParseErrorBody(*answer.body, &fields)) << c.what << ": " << *answer.body;
      EXPECT_EQ(fields["Code"], c.code) << c.what;
      EXPECT_EQ(fields["RequestId"], "RID") << c.what;
      EXPECT_FALSE(fields["Message"].empty()) << c.what;
      EXPECT_EQ(answer.body->find(config_.accessKeySecret), std::string::npos) << c.what;
    }
  }
}

TEST_F(ObjectStoreTest, RefusesKeysThatLeaveTheBucket) {
  fs::create_symlink(base_ / "outside", config_.root / "qx-update-hk" / "link");
  struct Case {
    const char* target;
    const char* key;
  };
  const Case cases[] = {
      {"/qx-update-hk/%2E%2E/%2E%2E/outside", "../../outside"},
      {"/qx-update-hk/qx/%2e%2e/%2e%2e/%2e%2e/outside", "qx/../../../outside"},
      {"/qx-update-hk/qx//2/6.0.BIN", "qx//2/6.0.BIN"},
      {"/qx-update-hk/./qx/2/6.0.BIN", "./qx/2/6.0.BIN"},
      {"/qx-update-hk/qx%5C2", "qx\\2"},
      {"/qx-update-hk/link", "link"},
  };
  for (const Case& c : cases) {
    StoreAnswer answer = Answer(Signed("127.0.0.1", c.target, std::string("/qx-update-hk/") + c.key));
    EXPECT_EQ(answer.status, 403) << c.target;
    EXPECT_EQ(answer.errorCode, "AccessDenied") << c.target;
    EXPECT_EQ(answer.body->find("not to be served"), std::string::npos) << c.target;
  }
  StoreAnswer bad_escape = Answer(Signed("127.0.0.1", "/qx-update-hk/%zz", "/qx-update-hk/%zz"));
  EXPECT_EQ(bad_escape.status, 400);
}

TEST(Printable, EscapesControlAndNonAsciiBytes) {
  EXPECT_EQ(Printable("GET /a\r\nb\\\xE4"), "GET /a\\x0d\\x0ab\\x5c\\xe4");
}

}  // namespace
}  // namespace qx::store
