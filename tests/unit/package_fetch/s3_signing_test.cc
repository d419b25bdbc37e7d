#include "storage/s3_signing.h"

#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "storage/client.h"
#include "storage/signer.h"

namespace qx {
namespace {

constexpr const char* kExampleKeyId = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kExampleSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr const char* kEmptyPayloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string Hex(const platform::Sha256Digest& digest) { return LowerHex(digest.data(), digest.size()); }

// The S3 examples of AWS's Signature Version 4 documentation (header-based authentication).
TEST(SigV4, MatchesTheS3DocumentationExamples) {
  struct Case {
    const char* name;
    SigV4Request request;
    const char* canonicalRequestHash;  // empty where the documentation does not give it
    const char* signature;
  };
  const std::string host = "examplebucket.s3.amazonaws.com";
  const std::string date = "20130524T000000Z";
  const Case cases[] = {
      {"GET Object",
       {"GET",
        "/test.txt",
        "",
        {{"Host", host},
         {"Range", "bytes=0-9"},
         {"x-amz-content-sha256", kEmptyPayloadHash},
         {"x-amz-date", date}},
        kEmptyPayloadHash},
       "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT Object",
       {"PUT",
        "/" + SigV4UriEncode("test$file.text", true),
        "",
        {{"Date", "Fri, 24 May 2013 00:00:00 GMT"},
         {"Host", host},
         {"x-amz-content-sha256", "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"},
         {"x-amz-date", date},
         {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
        "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"},
       "9e0e90d9c76de8fa5b200d8c849cd5b8dc7a3be3951ddb7f6a76b4158342019d",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET Bucket Lifecycle",
       {"GET",
        "/",
        SigV4CanonicalQuery({{"lifecycle", ""}}),
        {{"Host", host}, {"x-amz-content-sha256", kEmptyPayloadHash}, {"x-amz-date", date}},
        kEmptyPayloadHash},
       "9766c798316ff2757b517bc739a67f6213b4ab36dd5da2f94eaebf79c77395ca",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"GET Bucket (list objects)",
       {"GET",
        "/",
        SigV4CanonicalQuery({{"prefix", "J"}, {"max-keys", "2"}}),
        {{"Host", host}, {"x-amz-content-sha256", kEmptyPayloadHash}, {"x-amz-date", date}},
        kEmptyPayloadHash},
       "df57d21db20da04d7fa30298dd4488ba3a2b47ca3a489c74750e0f1e7df1b9b7",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  const SigV4Scope scope{"20130524", "us-east-1", "s3"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string canonical = SigV4CanonicalRequest(c.request);
    const std::string string_to_sign = SigV4StringToSign(date, scope, canonical);
    EXPECT_EQ(string_to_sign,
              std::string("AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n") +
                  c.canonicalRequestHash);
    EXPECT_EQ(SigV4Signature(SigV4SigningKey(kExampleSecret, scope), string_to_sign), c.signature);
    EXPECT_EQ(
        SigV4Authorization(kExampleKeyId, kExampleSecret, scope, date, c.request),
        "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,SignedHeaders=" +
            SigV4SignedHeaders(c.request) + ",Signature=" + c.signature);
  }
}

TEST(SigV4, CanonicalRequestOfTheGetObjectExampleIsTheDocumentedText) {
  const SigV4Request request{"GET",
                             "/test.txt",
                             "",
                             {{"x-amz-date", "20130524T000000Z"},
                              {"Range", "bytes=0-9"},
                              {"Host", "examplebucket.s3.amazonaws.com"},
                              {"x-amz-content-sha256", kEmptyPayloadHash}},
                             kEmptyPayloadHash};
  EXPECT_EQ(SigV4CanonicalRequest(request),
            std::string("GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
                        "x-amz-content-sha256:") +
                kEmptyPayloadHash +
                "\nx-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n" +
                kEmptyPayloadHash);
}

TEST(SigV4, SigningKeyMatchesTheGeneralDocumentationExample) {
  const SigV4Scope scope{"20120215", "us-east-1", "iam"};
  EXPECT_EQ(Hex(SigV4SigningKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", scope)),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

TEST(SigV4, HeaderValuesAreTrimmedAndFolded) {
  const SigV4Request request{"GET", "/", "", {{"X-Amz-Meta-A", "  one   two\tthree  "}}, kUnsignedPayload};
  EXPECT_EQ(SigV4CanonicalRequest(request),
            "GET\n/\n\nx-amz-meta-a:one two three\n\nx-amz-meta-a\nUNSIGNED-PAYLOAD");
}

TEST(AmzDate, FormatsUtcBasicTime) {
  struct Case {
    int64_t seconds;
    const char* text;
  };
  const Case cases[] = {{0, "19700101T000000Z"},
                        {1369353600, "20130524T000000Z"},
                        {951782400, "20000229T000000Z"},
                        {4102444799, "20991231T235959Z"}};
  for (const Case& c : cases) EXPECT_EQ(AmzDate(c.seconds), c.text) << c.seconds;
}

TEST(HmacSha256, MatchesRfc4231) {
  // RFC 4231 test case 2.
  EXPECT_EQ(Hex(platform::HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// The request each provider setting builds for the same object.
TEST(BuildStorageRequest, SignsAsTheProviderAsks) {
  StorageOptions options;
  options.accessKeyId = kExampleKeyId;
  options.accessKeySecret = kExampleSecret;
  options.endpoint = "127.0.0.1:9920";
  const int64_t when = 1369353600;  // 2013-05-24 00:00:00 UTC

  platform::HttpRequest oss;
  ASSERT_TRUE(BuildSignedGet(options, "qx-bucket", "qx/2/6.0.BIN", when, &oss).ok());
  EXPECT_EQ(oss.url, "http://127.0.0.1:9920/qx-bucket/qx/2/6.0.BIN");
  EXPECT_EQ(platform::FindHeader(oss.headers, "Date"), "Fri, 24 May 2013 00:00:00 GMT");
  EXPECT_EQ(platform::FindHeader(oss.headers, "Authorization").rfind("OSS AKIAIOSFODNN7EXAMPLE:", 0), 0u);

  options.provider = StorageProvider::kS3;
  options.region = "eu-west-1";
  platform::HttpRequest s3;
  ASSERT_TRUE(BuildSignedGet(options, "qx-bucket", "qx/2/6.0.BIN", when, &s3).ok());
  EXPECT_EQ(s3.url, "http://127.0.0.1:9920/qx-bucket/qx/2/6.0.BIN");
  EXPECT_EQ(platform::FindHeader(s3.headers, "x-amz-date"), "20130524T000000Z");
  EXPECT_EQ(platform::FindHeader(s3.headers, "x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
  EXPECT_EQ(platform::FindHeader(s3.headers, "Date"), "");
  // The signature covers the path-style path and the Host as sent.
  const SigV4Request expected{"GET",
                              "/qx-bucket/qx/2/6.0.BIN",
                              "",
                              {{"host", "127.0.0.1:9920"},
                               {"x-amz-content-sha256", "UNSIGNED-PAYLOAD"},
                               {"x-amz-date", "20130524T000000Z"}},
                              "UNSIGNED-PAYLOAD"};
  EXPECT_EQ(platform::FindHeader(s3.headers, "Authorization"),
            SigV4Authorization(kExampleKeyId, kExampleSecret, {"20130524", "eu-west-1", "s3"},
                               "20130524T000000Z", expected));

  options.region = "EU West";
  EXPECT_EQ(BuildSignedGet(options, "qx-bucket", "qx/2/6.0.BIN", when, &s3).service_code(), "ClientError");
}

TEST(BuildStorageRequest, VirtualHostS3SignsTheBucketHostWithoutTheDefaultPort) {
  StorageOptions options;
  options.provider = StorageProvider::kS3;
  options.accessKeyId = kExampleKeyId;
  options.accessKeySecret = kExampleSecret;
  options.endpoint = "https://s3.amazonaws.com:443";
  platform::HttpRequest request;
  ASSERT_TRUE(BuildSignedGet(options, "examplebucket", "test.txt", 1369353600, &request).ok());
  EXPECT_EQ(request.url, "https://examplebucket.s3.amazonaws.com:443/test.txt");
  const SigV4Request expected{"GET",
                              "/test.txt",
                              "",
                              {{"host", "examplebucket.s3.amazonaws.com"},
                               {"x-amz-content-sha256", "UNSIGNED-PAYLOAD"},
                               {"x-amz-date", "20130524T000000Z"}},
                              "UNSIGNED-PAYLOAD"};
  EXPECT_EQ(platform::FindHeader(request.headers, "Authorization"),
            SigV4Authorization(kExampleKeyId, kExampleSecret, {"20130524", "us-east-1", "s3"},
                               "20130524T000000Z", expected));
}

TEST(BuildStorageRequest, WithoutAKeyPairTheGetGoesUnsigned) {
  for (StorageProvider provider : {StorageProvider::kOss, StorageProvider::kS3}) {
    StorageOptions options;
    options.provider = provider;
    options.endpoint = "https://cdn.example.com";
    platform::HttpRequest request;
    ASSERT_TRUE(BuildSignedGet(options, "qx-bucket", "qx/2/6.0.BIN", 0, &request).ok());
    EXPECT_EQ(request.url, "https://qx-bucket.cdn.example.com/qx/2/6.0.BIN");
    EXPECT_TRUE(request.headers.empty());
    // A CDN in front of the bucket: no bucket, the key straight under the endpoint.
    ASSERT_TRUE(BuildSignedGet(options, "", "qx/2/6.0.BIN", 0, &request).ok());
    EXPECT_EQ(request.url, "https://cdn.example.com/qx/2/6.0.BIN");
  }
}

TEST(BuildStorageRequest, RefusesHalfAKeyPairAndABucketlessSignedRequest) {
  StorageOptions options;
  options.endpoint = "127.0.0.1:9920";
  platform::HttpRequest request;
  options.accessKeyId = kExampleKeyId;
  EXPECT_EQ(BuildSignedGet(options, "qx-bucket", "k", 0, &request).service_code(), "ClientError");
  options.accessKeyId.clear();
  options.accessKeySecret = kExampleSecret;
  EXPECT_EQ(BuildSignedGet(options, "qx-bucket", "k", 0, &request).service_code(), "ClientError");
  options.accessKeyId = kExampleKeyId;
  EXPECT_EQ(BuildSignedGet(options, "", "k", 0, &request).service_code(), "ClientError");
}

TEST(BuildStorageRequest, SubResourcesAreSentAndSigned) {
  StorageOptions options;
  options.accessKeyId = "id";
  options.accessKeySecret = "secret";
  options.endpoint = "127.0.0.1:9920";
  StorageRequest what;
  what.method = "PUT";
  what.bucket = "qx-bucket";
  what.key = "qx/2/6.0.BIN";
  what.query = {{"partNumber", "2"}, {"uploadId", "0004B9895DBBB6EC98E36"}};
  what.contentType = "application/octet-stream";
  what.contentMd5 = "1B2M2Y8AsgTpgAmY7PhCfg==";
  platform::HttpRequest request;
  ASSERT_TRUE(BuildStorageRequest(options, what, 1369353600, &request).ok());
  EXPECT_EQ(request.url,
            "http://127.0.0.1:9920/qx-bucket/qx/2/6.0.BIN?partNumber=2&uploadId=0004B9895DBBB6EC98E36");
  EXPECT_EQ(OssCanonicalResource("qx-bucket", "qx/2/6.0.BIN", what.query),
            "/qx-bucket/qx/2/6.0.BIN?partNumber=2&uploadId=0004B9895DBBB6EC98E36");
  EXPECT_EQ(OssCanonicalResource("b", "k", {{"uploads", ""}}), "/b/k?uploads");
  EXPECT_EQ(platform::FindHeader(request.headers, "Content-MD5"), "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(platform::FindHeader(request.headers, "Content-Type"), "application/octet-stream");
}

}  // namespace
}  // namespace qx
