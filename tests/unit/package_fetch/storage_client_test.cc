#include <gtest/gtest.h>

#include "package/object_download.h"
#include "platform/crypto.h"
#include "storage/client.h"
#include "storage/endpoint.h"
#include "storage/error_body.h"
#include "storage/http_date.h"
#include "storage/oss_signing.h"

namespace qx {
namespace {

TEST(SignatureV1, MatchesTheServiceDocumentationVector) {
  const std::string string_to_sign = StringToSign(
      "PUT", "ODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM=", "text/html", "Thu, 17 Nov 2005 18:49:58 GMT",
      {{"x-oss-meta-author", "foo@bar.com"}, {"x-oss-magic", "abracadabra"}}, "/oss-example/nelson");
  EXPECT_EQ(string_to_sign,
            "PUT\nODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM=\ntext/html\nThu, 17 Nov 2005 18:49:58 GMT\n"
            "x-oss-magic:abracadabra\nx-oss-meta-author:foo@bar.com\n/oss-example/nelson");
  EXPECT_EQ(SignatureV1("OtxrzxIsfpFjA7SwPzILwy8Bw21TLhquhboDYROV", string_to_sign),
            "26NBxoKdsyly4EDv6inkoDft/yA=");
  EXPECT_EQ(
      AuthorizationV1("44CF9590006BF252F707", "OtxrzxIsfpFjA7SwPzILwy8Bw21TLhquhboDYROV", string_to_sign),
      "OSS 44CF9590006BF252F707:26NBxoKdsyly4EDv6inkoDft/yA=");
}

TEST(HmacSha1, MatchesRfc2202) {
  // RFC 2202 test case 2.
  const platform::Sha1Digest digest = platform::HmacSha1("Jefe", "what do ya want for nothing?");
  const uint8_t expected[] = {0xef, 0xfc, 0xdf, 0x6a, 0xe5, 0xeb, 0x2f, 0xa2, 0xd2, 0x74,
                              0x16, 0xd5, 0xf1, 0x84, 0xdf, 0x9c, 0x25, 0x9a, 0x7c, 0x79};
  // This form of std::equal takes its length from the digest alone, so the array must hold at
  // least as many bytes, here 20.
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), expected));
}

TEST(ObjectUrl, FollowsTheEndpointForm) {
  struct Case {
    const char* endpoint;
    const char* url;
  };
  // A host name gets the bucket as its first label, while an IP address, which cannot take a
  // label, gets it as the first path segment. Scheme and host come out in lower case, a missing
  // scheme means http, a lone trailing slash is dropped, and a given port is kept even when it is
  // the scheme's default, as with https and 443.
  const Case cases[] = {
      {"oss-cn-beijing.example.com", "http://qx-bucket.oss-cn-beijing.example.com/qx/2/6.0.BIN"},
      {"OSS-CN-Beijing.Example.com/", "http://qx-bucket.oss-cn-beijing.example.com/qx/2/6.0.BIN"},
      {"http://oss.example.com", "http://qx-bucket.oss.example.com/qx/2/6.0.BIN"},
      {"https://oss.example.com", "https://qx-bucket.oss.example.com/qx/2/6.0.BIN"},
      {"HTTPS://oss.example.com:8443", "https://qx-bucket.oss.example.com:8443/qx/2/6.0.BIN"},
      {"localhost:9920", "http://qx-bucket.localhost:9920/qx/2/6.0.BIN"},
      {"127.0.0.1", "http://127.0.0.1/qx-bucket/qx/2/6.0.BIN"},
      {"127.0.0.1:9920", "http://127.0.0.1:9920/qx-bucket/qx/2/6.0.BIN"},
      {"https://10.1.2.3:443", "https://10.1.2.3:443/qx-bucket/qx/2/6.0.BIN"},
      {"[::1]:9920", "http://[::1]:9920/qx-bucket/qx/2/6.0.BIN"},
      {"http://[::1]", "http://[::1]/qx-bucket/qx/2/6.0.BIN"},
      // Not an address: four labels, one of them out of range, is a host name.
      {"1.2.3.999", "http://qx-bucket.1.2.3.999/qx/2/6.0.BIN"},
  };
  for (const Case& c : cases) {
    StorageEndpoint endpoint;
    ASSERT_TRUE(ParseStorageEndpoint(c.endpoint, &endpoint)) << c.endpoint;
    EXPECT_EQ(ObjectUrl(endpoint, "qx-bucket", "qx/2/6.0.BIN"), c.url) << c.endpoint;
  }
}

TEST(ParseStorageEndpoint, RefusesWhatIsNotHostAndPort) {
  // Ports must be plain digits from 1 to 65535, so 0, 65536, "12a" and an empty port all fail. A
  // path, query or user part is refused as well, although a single slash at the end is accepted in
  // the URL test above.
  for (const char* text :
       {"", "http://", "ftp://oss.example.com", "oss.example.com:", "oss.example.com:0",
        "oss.example.com:65536", "oss.example.com:12a", "oss.example.com/path", "user@oss.example.com",
        "oss example.com", "[::1", "[::1]x", "-oss.example.com", "oss.example.com?x=1"}) {
    StorageEndpoint endpoint;
    EXPECT_FALSE(ParseStorageEndpoint(text, &endpoint)) << text;
  }
}

TEST(EncodeObjectKey, KeepsUnreservedAndSlashAndEncodesTheRest) {
  struct Case {
    const char* key;
    const char* encoded;
  };
  // A space becomes %20 and a plus sign %2B, so neither can be mistaken for the other. Encoding
  // works byte by byte: the three UTF-8 bytes of one character give three escapes with upper-case
  // digits. Dots are left as they are, since a key is a name and "../" in it is not resolved.
  const Case cases[] = {
      {"qx/2/6.0.BIN", "qx/2/6.0.BIN"},
      {"a-b_c.d~e", "a-b_c.d~e"},
      {"with space+plus", "with%20space%2Bplus"},
      {"q?x#y%z&", "q%3Fx%23y%25z%26"},
      {"\xE4\xB8\xAD", "%E4%B8%AD"},
      {"../up", "../up"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeObjectKey(c.key), c.encoded) << c.key;
}

TEST(HttpDate, FormatsRfc1123) {
  // 1132253398 is 13104 whole days plus 67798 seconds, which is 18:49:58. 13104 is a multiple of
  // 7, so the weekday is that of day 0, a Thursday.
  EXPECT_EQ(FormatHttpDate(1132253398), "Thu, 17 Nov 2005 18:49:58 GMT");
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // Day 11016 exactly, at midnight. The year 2000 is divisible by 400 and therefore has a 29
  // February despite being a century year.
  EXPECT_EQ(FormatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST(ParseErrorBody, ReadsTheFlatElementsOfAnErrorDocument) {
  std::map<std::string, std::string> fields;
  ASSERT_TRUE(
      ParseErrorBody("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>\n  <Code>NoSuchKey</Code>\n"
                     "  <Message>The specified key &lt;x&gt; &amp; &quot;y&quot; &#39;z&#x27;</Message>\n"
                     "  <RequestId>5C3D9175B6FC201293AD4890</RequestId>\n  <HostId/>\n</Error>\n",
                     &fields));
  EXPECT_EQ(fields["Code"], "NoSuchKey");
  EXPECT_EQ(fields["Message"], "The specified key <x> & \"y\" 'z'");
  EXPECT_EQ(fields["RequestId"], "5C3D9175B6FC201293AD4890");
  EXPECT_EQ(fields["HostId"], "");

  // The map still holds the first document's fields, so a parser that kept existing values would
  // leave NoSuchKey here.
  ASSERT_TRUE(ParseErrorBody("<Error><Code>AccessDenied</Code></Error>", &fields));
  EXPECT_EQ(fields["Code"], "AccessDenied");
}

TEST(ParseErrorBody, RefusesAnythingElse) {
  for (const char* text : {
           "",
           "Internal Server Error",
           "<html><body>502</body></html>",
           "<Error>",
           "<Error><Code>X</Code>",
           "<Error><Code>X</Cod></Error>",
           "<Error><Code a=\"1\">X</Code></Error>",
           "<Error><Code><Inner>X</Inner></Code></Error>",
           "<Error><Code>X</Code></Error>trailing",
           "<Error><Code>&unknown;</Code></Error>",
           "<Error><Code>&#0;</Code></Error>",
           "<Error><Code>&#x110000;</Code></Error>",
           "<Error><!-- c --></Error>",
           "<Error><Code><![CDATA[X]]></Code></Error>",
           "<?xml version=\"1.0\"<Error></Error>",
       }) {
    std::map<std::string, std::string> fields;
    EXPECT_FALSE(ParseErrorBody(text, &fields)) << text;
    // Some texts fail only after a complete Code element, such as the one lacking its closing
    // Error tag. Even then no field may reach the caller.
    EXPECT_TRUE(fields.empty()) << text;
  }
  std::map<std::string, std::string> fields;
  // This document is well formed, so only its size can be the reason for the refusal.
  EXPECT_FALSE(ParseErrorBody("<Error><Message>" + std::string(70000, 'x') + "</Message></Error>", &fields));
}

TEST(BuildSignedGet, SignsTheCanonicalResourceWithTheDate) {
  StorageOptions options;
  options.endpoint = "127.0.0.1:9920";
  options.accessKeyId = "44CF9590006BF252F707";
  options.accessKeySecret = "OtxrzxIsfpFjA7SwPzILwy8Bw21TLhquhboDYROV";
  platform::HttpRequest request;
  ASSERT_TRUE(BuildSignedGet(options, "qx-update-hk", "qx/2/6 0.BIN", 1132253398, &request).ok());
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.url, "http://127.0.0.1:9920/qx-update-hk/qx/2/6%200.BIN");
  const std::string expected_signature = SignatureV1(
      options.accessKeySecret, "GET\n\n\nThu, 17 Nov 2005 18:49:58 GMT\n/qx-update-hk/qx/2/6 0.BIN");
  EXPECT_EQ(request.headers, (platform::HttpHeaders{
                                 {"Date", "Thu, 17 Nov 2005 18:49:58 GMT"},
                                 {"Authorization", "OSS 44CF9590006BF252F707:" + expected_signature},
                             }));
}

// A store on a fixed clock that refuses, once, every request not dated within 15 minutes of it.
class SkewedStoreEnv : public platform::EnvWrapper {
 public:
  SkewedStoreEnv(int64_t ourTime, int64_t storeTime, const char* refusalCode)
      : EnvWrapper(platform::DefaultEnv()), our_time_(ourTime), store_time_(storeTime), code_(refusalCode) {}

  int64_t UnixSeconds() override { return our_time_; }
  platform::HttpResponse PerformHttpRequest(const platform::HttpRequest& request,
                                            const platform::HttpTransferLimits&,
                                            const platform::CancelSignal*) override {
    dates.push_back(platform::FindHeader(request.headers, "Date"));
    int64_t date = 0;
    const bool within = !always_refuse && ParseHttpDate(dates.back(), &date) && date > store_time_ - 900 &&
                        date < store_time_ + 900;
    platform::HttpResponse response;
    response.headers = {{"Date", FormatHttpDate(store_time_)}};
    response.status = within ? 200 : 403;
    const std::string body = within ? "object"
                                    : "<?xml version=\"1.0\"?><Error><Code>" + std::string(code_) +
                                          "</Code><Message>no</Message></Error>";
    response.body = {std::vector<uint8_t>(body.begin(), body.end())};
    return response;
  }

  std::vector<std::string> dates;
  bool always_refuse = false;  // whatever the date (a wrong key)

 private:
  int64_t our_time_, store_time_;
  const char* code_;
};

TEST(StoreClock, ARequestRefusedForItsDateIsSignedAgainOnceWithTheStoresTime) {
  const int64_t now = 1767225600;  // 2026-01-01
  struct Case {
    const char* what;
    int64_t offset;  // the store's clock against ours
    const char* code;
    size_t requests;
    bool ok;
  };
  const Case cases[] = {
      {"an hour behind, told so", 3600, "RequestTimeTooSkewed", 2, true},
      {"a day ahead, told so", -86400, "RequestTimeTooSkewed", 2, true},
      {"an hour behind, refused otherwise", 3600, "AccessDenied", 2, true},
      {"in time, refused for something else", 60, "AccessDenied", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SkewedStoreEnv env(now, now + c.offset, c.code);
    env.always_refuse = !c.ok;
    StorageOptions options;
    options.endpoint = "127.0.0.1:9920";
    options.accessKeyId = "ID";
    options.accessKeySecret = "SECRET";
    options.env = &env;
    StorageObject object = GetObjectToBuffers(options, "qx-update-hk", "qx/2/6.0.BIN");
    EXPECT_EQ(object.status.ok(), c.ok) << object.status.message();
    ASSERT_EQ(env.dates.size(), c.requests);
    EXPECT_EQ(env.dates[0], FormatHttpDate(now));
    int64_t offset = 0;
    EXPECT_EQ(options.clock->TakeCorrection(&offset), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(env.dates[1], FormatHttpDate(now + c.offset));
    EXPECT_EQ(offset, c.offset);
    // The next request is dated by the store's clock at once.
    GetObjectToBuffers(options, "qx-update-hk", "qx/2/6.0.BIN");
    ASSERT_EQ(env.dates.size(), 3u);
    EXPECT_EQ(env.dates[2], FormatHttpDate(now + c.offset));
  }
}

TEST(BuildSignedGet, ReportsAClientErrorForWhatCannotBeSent) {
  struct Case {
    const char* what;
    const char* endpoint;
    const char* bucket;
    const char* key;
    const char* id;
    const char* secret;
  };
  // Each row spoils one argument and leaves the others usable. Line breaks matter because key and
  // key id end up in line-based text, the string to sign and the header, and a colon in the id
  // would blur where the signature starts in the Authorization value.
  const Case cases[] = {
      {"endpoint", "ftp://x", "qx-bucket", "k", "id", "secret"},
      {"bucket with dot", "127.0.0.1", "qx.bucket", "k", "id", "secret"},
      {"bucket upper case", "127.0.0.1", "QX-bucket", "k", "id", "secret"},
      {"bucket too short", "127.0.0.1", "qx", "k", "id", "secret"},
      {"empty key", "127.0.0.1", "qx-bucket", "", "id", "secret"},
      {"key from root", "127.0.0.1", "qx-bucket", "/k", "id", "secret"},
      {"key with line feed", "127.0.0.1", "qx-bucket", "k\nx", "id", "secret"},
      {"no key id", "127.0.0.1", "qx-bucket", "k", "", "secret"},
      {"no secret", "127.0.0.1", "qx-bucket", "k", "id", ""},
      {"key id with line feed", "127.0.0.1", "qx-bucket", "k", "id\r\nX-Injected: 1", "secret"},
      {"key id with colon", "127.0.0.1", "qx-bucket", "k", "id:x", "secret"},
  };
  for (const Case& c : cases) {
    StorageOptions options;
    options.endpoint = c.endpoint;
    options.accessKeyId = c.id;
    options.accessKeySecret = c.secret;
    platform::HttpRequest request;
    const platform::Status status = BuildSignedGet(options, c.bucket, c.key, 0, &request);
    EXPECT_TRUE(status.IsInvalidArgument()) << c.what;
    EXPECT_EQ(status.service_code(), "ClientError") << c.what;
  }
}

TEST(RequestStatus, GoesIntoTheLogAndDecidesOnRetries) {
  using platform::Status;
  struct Case {
    const char* what;
    Status status;
    int32_t logged;
    const char* code;
    bool passing;
  };
  auto failure = [](Status::Code kind, const char* code) {
    Status status = Status::Failure(kind, "text");
    status.set_service_code(code);
    return status;
  };
  auto answer = [](int32_t http, const char* code) {
    Status status = Status::HttpAnswer(http);
    status.set_service_code(code);
    status.set_request_id("RID");
    return status;
  };
  const Case cases[] = {
      {"ok", answer(200, ""), 200, "", false},
      {"missing", answer(404, "NoSuchKey"), 404, "NoSuchKey", false},
      {"throttled", answer(429, ""), 429, "", true},
      {"request time-out", answer(408, ""), 408, "", true},
      {"server fault", answer(503, "ServiceUnavailable"), 503, "ServiceUnavailable", true},
      {"too large", failure(Status::Code::kTooLarge, "BodyTooLarge"), 0, "BodyTooLarge", false},
      {"no connection", failure(Status::Code::kConnect, "ConnectionFailed"), 0, "ConnectionFailed", true},
      {"transfer", failure(Status::Code::kTransfer, "HttpIoError"), 0, "HttpIoError", true},
      {"time-out", failure(Status::Code::kTimeout, "RequestTimeout"), 0, "RequestTimeout", true},
      {"client error", failure(Status::Code::kInvalidArgument, "ClientError"), 0, "ClientError", false},
      {"name lookup", failure(Status::Code::kNameLookup, "NameLookupError"), 0, "NameLookupError", false},
      {"certificate", failure(Status::Code::kTlsVerification, "TlsVerificationFailed"), 0,
       "TlsVerificationFailed", false},
      {"access denied", answer(403, "AccessDenied"), 403, "AccessDenied", false},
      {"unknown key id", answer(403, "InvalidAccessKeyId"), 403, "InvalidAccessKeyId", false},
      {"bad signature", answer(403, "SignatureDoesNotMatch"), 403, "SignatureDoesNotMatch", false},
      {"no bucket", answer(404, "NoSuchBucket"), 404, "NoSuchBucket", false},
      {"cut short", failure(Status::Code::kCutShort, "BodyCutShort"), 0, "BodyCutShort", true},
      {"cancelled", failure(Status::Code::kCancelled, "Cancelled"), 0, "Cancelled", false},
      {"refused", failure(Status::Code::kRefused, "Refused"), 0, "Refused", false},
  };
  for (const Case& c : cases) {
    LogEntry entry;
    AddStatusToLogEntry(c.status, &entry);
    EXPECT_EQ(entry.httpStatus, c.logged) << c.what;
    EXPECT_EQ(entry.errorCode, c.code) << c.what;
    EXPECT_EQ(entry.requestId, c.status.request_id()) << c.what;
    EXPECT_EQ(IsPassingFailure(c.status), c.passing) << c.what;
  }
}

}  // namespace
}  // namespace qx
