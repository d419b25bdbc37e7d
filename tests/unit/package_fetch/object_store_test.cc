// The answers of the local object store, without a socket: signatures, dates, styles, paths,
// ranges, If-Match and entity tags.
#include "object_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>

#include "http_date_parse.h"
#include "storage/client.h"
#include "storage/error_body.h"
#include "storage/http_date.h"
#include "storage/oss_signing.h"
#include "support/temp_dir.h"

namespace qx::store {
namespace {

namespace fs = std::filesystem;

using qx::testing::TempDir;
using qx::testing::WriteText;

// The instant at which requests are signed by default and answered, so no test reads the real
// clock. It falls on Thu, 17 Nov 2005 18:49:58 GMT, and skew cases are written as offsets from it,
// for example kNow - 16 * 60.
constexpr int64_t kNow = 1132253398;

// Builds a fresh store folder for each test and drives the store by plain calls. Signed makes a
// request, Answer passes it to the store with the current config_, and BodyOf reads back what
// would be sent. A test may change a signed request or config_ between these steps to bring about
// one particular refusal.
class ObjectStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.root = folder_.path() / "root";
    config_.accessKeyId = "id-1234567890abc";
    config_.accessKeySecret = "secret-of-thirty-characters-ab";
    fs::create_directories(config_.root / "qx-update-hk" / "qx" / "2");
    WriteText(config_.root / "qx-update-hk" / "qx" / "2" / "6.0.BIN", "package bytes");
    // This file lies beside root, not under it. The escaping keys and the symbolic link aim at it,
    // and its text is what must never show up in an answer.
    WriteText(folder_.path() / "outside", "not to be served");
  }

  // A request signed like the client signs it, for `resource` ("/bucket/key").
  StoreRequest Signed(const std::string& host, const std::string& target, const std::string& resource,
                      int64_t when = kNow, const std::string& secret = "") const {
    StoreRequest request;
    request.method = "GET";
    request.host = host;
    request.target = target;
    request.date = FormatHttpDate(when);
    // The signature covers the method, the date and the resource, but neither host nor target.
    // That is why both addressing styles can sign the same "/bucket/key", and why a test can send
    // a target that differs from what was signed. An empty `secret` selects the configured one.
    request.authorization =
        AuthorizationV1(config_.accessKeyId, secret.empty() ? config_.accessKeySecret : secret,
                        StringToSign("GET", "", "", request.date, {}, resource));
    return request;
  }

  // config_ is read at the time of the call, so changes made by a test count from the next answer
  // on. "RID" is the request id that the error bodies are later checked for.
  StoreAnswer Answer(const StoreRequest& request) const {
    return AnswerRequest(config_, request, kNow, "RID");
  }

  // The body an answer sends: its error text, or its part of the object file.
  static std::string BodyOf(const StoreAnswer& answer) {
    // Without an open object the answer is an error text or nothing at all, and both missing cases
    // give an empty string.
    if (!answer.object) return answer.body ? *answer.body : "";
    std::string bytes(answer.length, '\0');
    size_t done = 0;
    // ReadAt may deliver less than was asked for, so reading goes on from `done`. An error or an
    // early end leaves the loop, and the resize below then cuts the unread zero bytes, so a short
    // read shows as a shorter body instead of padding.
    while (done < bytes.size()) {
      const int64_t got = answer.object->ReadAt(answer.offset + done, &bytes[done], bytes.size() - done);
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    bytes.resize(done);
    return bytes;
  }

  // A valid path-style request for the one stored object; tests add a range or an If-Match to it,
  // neither of which is part of the signed text.
  StoreRequest SignedObject() const {
    return Signed("127.0.0.1", "/qx-update-hk/qx/2/6.0.BIN", "/qx-update-hk/qx/2/6.0.BIN");
  }

  TempDir folder_;
  StoreConfig config_;
};

TEST_F(ObjectStoreTest, ServesAnObjectInBothStyles) {
  // The first three hosts are path style, with the bucket leading the target. In the last two the
  // bucket is the first host label and the target holds the key alone. All five sign the same
  // resource, and the last one also shows that the key is decoded before use: %36 is the character
  // 6.
  for (const StoreRequest& request :
       {Signed("127.0.0.1:9920", "/qx-update-hk/qx/2/6.0.BIN", "/qx-update-hk/qx/2/6.0.BIN"),
        Signed("[::1]:9920", "/qx-update-hk/qx/2/6.0.BIN", "/qx-update-hk/qx/2/6.0.BIN"),
        Signed("localhost:9920", "/qx-update-hk/qx/2/6.0.BIN", "/qx-update-hk/qx/2/6.0.BIN"),
        Signed("qx-update-hk.localhost:9920", "/qx/2/6.0.BIN", "/qx-update-hk/qx/2/6.0.BIN"),
        Signed("qx-update-hk.oss.example.com", "/qx/2/%36.0.BIN", "/qx-update-hk/qx/2/6.0.BIN")}) {
    StoreAnswer answer = Answer(request);
    EXPECT_EQ(answer.status, 200) << request.host << " " << answer.errorCode;
    ASSERT_TRUE(answer.object);
    EXPECT_FALSE(answer.body);
    EXPECT_EQ(BodyOf(answer), "package bytes");
    EXPECT_EQ(answer.Header("Accept-Ranges"), "bytes");
    // Header gives an empty string here for a header that the answer does not carry; a whole
    // object has no Content-Range.
    EXPECT_EQ(answer.Header("Content-Range"), "");
    EXPECT_EQ(answer.bucket, "qx-update-hk");
    EXPECT_EQ(answer.key, "qx/2/6.0.BIN");
  }
}

TEST_F(ObjectStoreTest, RefusesWithTheServiceErrorCodes) {
  const std::string target = "/qx-update-hk/qx/2/6.0.BIN";
  const std::string resource = target;
  // Each of these requests starts out correctly signed and is then spoiled in one respect, so the
  // expected code can be put down to that one change.
  StoreRequest unsigned_request = Signed("127.0.0.1", target, resource);
  unsigned_request.authorization.clear();
  StoreRequest bad_header = Signed("127.0.0.1", target, resource);
  bad_header.authorization = "AWS x:y";
  StoreRequest other_id = Signed("127.0.0.1", target, resource);
  // Position 4 is just behind the scheme word "OSS" and its blank. The replacement id has the same
  // 16 characters as the real one, so the header keeps its form and only the id is unknown.
  other_id.authorization.replace(4, config_.accessKeyId.size(), "id-0000000000000");
  StoreRequest no_date = Signed("127.0.0.1", target, resource);
  no_date.date.clear();
  StoreRequest other_method = Signed("127.0.0.1", target, resource);
  other_method.method = "PUT";
  StoreRequest with_body = Signed("127.0.0.1", target, resource);
  // The method stays GET and the signature stays valid; announcing a body is by itself enough for
  // the 413.
  with_body.announcesBody = true;

  struct Case {
    const char* what;
    StoreRequest request;
    int status;
    const char* code;
  };
  // The cases also fix which check wins. The changed method and the added query were not signed
  // that way, yet they give 405 and 400 and not a signature error. Missing objects and buckets are
  // signed under their own names, so 404 is the real cause. For the clock, 14 minutes (840 s) pass
  // and 16 minutes (960 s) fail in both directions.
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
      {"request body", with_body, 413, "EntityTooLarge"},
      {"query", Signed("127.0.0.1", target + "?acl", resource), 400, "InvalidArgument"},
  };
  for (const Case& c : cases) {
    StoreAnswer answer = Answer(c.request);
    EXPECT_EQ(answer.status, c.status) << c.what;
    EXPECT_EQ(answer.errorCode, c.code) << c.what;
    // The row that succeeds carries an object and no error body, so only refusals are parsed.
    if (c.status != 200) {
      std::map<std::string, std::string> fields;
      ASSERT_TRUE(answer.body) << c.what;
      EXPECT_FALSE(answer.object) << c.what;
      ASSERT_TRUE(ParseErrorBody(*answer.body, &fields)) << c.what << ": " << *answer.body;
      EXPECT_EQ(fields["Code"], c.code) << c.what;
      EXPECT_EQ(fields["RequestId"], "RID") << c.what;
      EXPECT_FALSE(fields["Message"].empty()) << c.what;
      // An error text may describe the failed signature, but the secret used to compute it must
      // not appear in it.
      EXPECT_EQ(answer.body->find(config_.accessKeySecret), std::string::npos) << c.what;
    }
  }
}

TEST_F(ObjectStoreTest, RefusesKeysThatLeaveTheBucket) {
  // The link itself has a harmless name inside the bucket, so looking at the key's text alone
  // cannot refuse it; its destination has to be taken into account.
  fs::create_symlink(folder_.path() / "outside", config_.root / "qx-update-hk" / "link");
  struct Case {
    const char* target;
    const char* key;
  };
  // Every key is signed in its decoded form, so the signature holds and AccessDenied must come
  // from the path check. From the bucket folder, "../../outside" climbs over the bucket and root
  // to the file beside root. The "//" and "./" keys would reach the stored package on a file
  // system, but they are refused as well, so an object has one name only.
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
    EXPECT_FALSE(answer.object) << c.target;
    EXPECT_EQ(BodyOf(answer).find("not to be served"), std::string::npos) << c.target;
  }
  // "zz" is not a pair of hex digits, so the target cannot be decoded at all. This is a malformed
  // request, 400, and not a forbidden key.
  StoreAnswer bad_escape = Answer(Signed("127.0.0.1", "/qx-update-hk/%zz", "/qx-update-hk/%zz"));
  EXPECT_EQ(bad_escape.status, 400);
}

TEST(HttpDate, ParsesWhatTheClientWritesAndNothingElse) {
  // The values cover the epoch itself, the leap day 29 Feb 2000, the tests' own instant and the
  // last second of 2099.
  for (int64_t seconds : {int64_t{0}, int64_t{951782400}, int64_t{1132253398}, int64_t{4102444799}}) {
    // Starting from a value that is not among the inputs exposes a parser that reports success
    // without storing a result.
    int64_t parsed = -1;
    ASSERT_TRUE(ParseHttpDate(FormatHttpDate(seconds), &parsed));
    EXPECT_EQ(parsed, seconds);
  }
  // Apart from the empty text, these are near misses of a valid date: no zone, a weekday that does
  // not fit the date, hour 24, 31 November, an unknown month, wrong blanks, and the older form
  // with a two-digit year. The weekday must therefore be checked against the date and not just
  // skipped.
  for (const char* text :
       {"", "Thu, 17 Nov 2005 18:49:58", "Fri, 17 Nov 2005 18:49:58 GMT", "Thu, 17 Nov 2005 24:49:58 GMT",
        "Thu, 31 Nov 2005 18:49:58 GMT", "Thu, 17 Abc 2005 18:49:58 GMT", "Thu,17 Nov 2005 18:49:58 GMT ",
        "Thursday, 17-Nov-05 18:49:58 GMT"}) {
    int64_t parsed = 0;
    EXPECT_FALSE(ParseHttpDate(text, &parsed)) << text;
  }
}

TEST(ObjectStoreRange, ReadsOneRangeAndIgnoresTheRest) {
  struct Case {
    const char* header;
    uint64_t size;
    RangeKind kind;
    uint64_t first;
    uint64_t length;
  };
  // A last position beyond the object is cut to its end: "90-200" of 100 bytes becomes first 90,
  // length 100 - 90 = 10. A suffix longer than the object means all of it, still as a partial
  // answer. Numbers too large for 64 bits must not wrap around: as an end they are cut like any
  // other, as a start they lie past the end.
  const Case cases[] = {
      // One satisfiable range.
      {"bytes=0-", 100, RangeKind::kPartial, 0, 100},
      {"bytes=10-", 100, RangeKind::kPartial, 10, 90},
      {"bytes=10-19", 100, RangeKind::kPartial, 10, 10},
      {"bytes=99-99", 100, RangeKind::kPartial, 99, 1},
      {"bytes=90-200", 100, RangeKind::kPartial, 90, 10},
      {"bytes=0-99999999999999999999999", 100, RangeKind::kPartial, 0, 100},
      {"bytes=-10", 100, RangeKind::kPartial, 90, 10},
      {"bytes=-100", 100, RangeKind::kPartial, 0, 100},
      {"bytes=-500", 100, RangeKind::kPartial, 0, 100},
      {"Bytes=1-2", 100, RangeKind::kPartial, 1, 2},
      {" bytes=1-2 ", 100, RangeKind::kPartial, 1, 2},
      {"bytes=1-2,", 100, RangeKind::kPartial, 1, 2},
      // One range past the end.
      {"bytes=100-", 100, RangeKind::kUnsatisfiable, 0, 0},
      {"bytes=100-200", 100, RangeKind::kUnsatisfiable, 0, 0},
      {"bytes=99999999999999999999999-", 100, RangeKind::kUnsatisfiable, 0, 0},
      {"bytes=-0", 100, RangeKind::kUnsatisfiable, 0, 0},
      {"bytes=0-", 0, RangeKind::kUnsatisfiable, 0, 0},
      // Malformed: ignored.
      {"", 100, RangeKind::kWhole, 0, 0},
      {"bytes=", 100, RangeKind::kWhole, 0, 0},
      {"bytes=-", 100, RangeKind::kWhole, 0, 0},
      {"bytes=5", 100, RangeKind::kWhole, 0, 0},
      {"bytes=abc", 100, RangeKind::kWhole, 0, 0},
      {"bytes=5-3", 100, RangeKind::kWhole, 0, 0},
      {"bytes=1-2-3", 100, RangeKind::kWhole, 0, 0},
      {"bytes=+1-2", 100, RangeKind::kWhole, 0, 0},
      {"bytes=0x10-", 100, RangeKind::kWhole, 0, 0},
      {"bytes=1 -2", 100, RangeKind::kWhole, 0, 0},
      {"bytes 1-2", 100, RangeKind::kWhole, 0, 0},
      {"items=1-2", 100, RangeKind::kWhole, 0, 0},
      // Several ranges: ignored, even when only one of them is satisfiable.
      {"bytes=0-1,3-4", 100, RangeKind::kWhole, 0, 0},
      {"bytes=0-1, 200-300", 100, RangeKind::kWhole, 0, 0},
      {"bytes=-1,-1", 100, RangeKind::kWhole, 0, 0},
      // An empty object has no last bytes to name.
      {"bytes=-5", 0, RangeKind::kWhole, 0, 0},
  };
  for (const Case& c : cases) {
    // The odd starting values make an untouched result visible. They are compared only for
    // kPartial, so callers should not rely on `range` after the other two kinds.
    ByteRange range{12345, 67890};
    EXPECT_EQ(ParseRange(c.header, c.size, &range), c.kind) << "'" << c.header << "' of " << c.size;
    if (c.kind == RangeKind::kPartial) {
      EXPECT_EQ(range.first, c.first) << c.header;
      EXPECT_EQ(range.length, c.length) << c.header;
    }
  }
}

TEST(ObjectStoreIfMatch, ComparesStrongTagsOfAList) {
  // The quotes belong to the tag, and the comparison includes them.
  const std::string etag = "\"0123456789ABCDEF0123456789ABCDEF\"";
  struct Case {
    std::string header;
    bool holds;
  };
  // A tag holds only if it equals a list element exactly, including quotes and letter case. The
  // weak form with W/ does not match even when the rest is equal, and an empty header names no
  // tag, so it fails.
  const Case cases[] = {
      {etag, true},
      {"*", true},
      {" " + etag + " ", true},
      {"\"other\", " + etag, true},
      {"\"other\"," + etag + ",\"third\"", true},
      {"\"other\"", false},
      {"", false},
      {"W/" + etag, false},
      {"0123456789ABCDEF0123456789ABCDEF", false},
      {"\"0123456789abcdef0123456789abcdef\"", false},
      {etag.substr(0, etag.size() - 1), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IfMatchHolds(c.header, etag), c.holds) << c.header;
}

TEST_F(ObjectStoreTest, AnswersOneRangeWithItsBytes) {
  // "package bytes": 13 bytes.
  struct Case {
    const char* range;
    bool rangesSupported;
    int status;
    const char* body;
    const char* contentRange;
  };
  // "package " takes bytes 0 to 7, so "bytes=8-" gives the five bytes 8 to 12 of 13, and
  // "bytes=-5" starts at 13 - 5 = 8 and gives the same. With ranges switched off the header is not
  // looked at: even "bytes=13-" gets the whole object instead of a 416.
  const Case cases[] = {
      {"bytes=8-", true, 206, "bytes", "bytes 8-12/13"},
      {"bytes=0-6", true, 206, "package", "bytes 0-6/13"},
      {"bytes=-5", true, 206, "bytes", "bytes 8-12/13"},
      {"bytes=12-40", true, 206, "s", "bytes 12-12/13"},
      {"bytes=0-1,3-4", true, 200, "package bytes", ""},
      {"bytes=x-y", true, 200, "package bytes", ""},
      {"", true, 200, "package bytes", ""},
      {"bytes=8-", false, 200, "package bytes", ""},
      {"bytes=13-", false, 200, "package bytes", ""},
  };
  for (const Case& c : cases) {
    // Set before the request is answered, since Answer uses config_ as it is at that moment. Each
    // test has its own fixture, so the setting does not reach other tests.
    config_.rangesSupported = c.rangesSupported;
    StoreRequest request = SignedObject();
    request.range = c.range;
    StoreAnswer answer = Answer(request);
    EXPECT_EQ(answer.status, c.status) << c.range;
    EXPECT_EQ(BodyOf(answer), c.body) << c.range;
    EXPECT_EQ(answer.Header("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(answer.Header("Accept-Ranges"), c.rangesSupported ? "bytes" : "") << c.range;
    // The tag must come with whole and partial answers alike, so that a client can send it back as
    // If-Match when it asks for further ranges.
    EXPECT_FALSE(answer.Header("ETag").empty()) << c.range;
  }
}

TEST_F(ObjectStoreTest, RefusesARangePastTheEnd) {
  StoreRequest request = SignedObject();
  // The last byte of the 13 has position 12, so 13 is the first start that cannot be satisfied.
  request.range = "bytes=13-";
  StoreAnswer answer = Answer(request);
  EXPECT_EQ(answer.status, 416);
  EXPECT_EQ(answer.errorCode, "InvalidRange");
  EXPECT_FALSE(answer.object);
  // The star stands for no range, and the number tells the client the real size.
  EXPECT_EQ(answer.Header("Content-Range"), "bytes */13");
  std::map<std::string, std::string> fields;
  ASSERT_TRUE(answer.body);
  ASSERT_TRUE(ParseErrorBody(*answer.body, &fields)) << *answer.body;
  EXPECT_EQ(fields["Code"], "InvalidRange");
  EXPECT_EQ(fields["RequestId"], "RID");
}

TEST_F(ObjectStoreTest, ChecksIfMatchAfterTheSignatureAndTheKey) {
  // The tag is taken from a first answer, because it depends on the file and cannot be written
  // down in advance. Its 34 characters are 32 plus the two quotes.
  const std::string etag = Answer(SignedObject()).Header("ETag");
  ASSERT_EQ(etag.size(), 34u);
  StoreRequest missing = Signed("127.0.0.1", "/qx-update-hk/qx/2/7.0.BIN", "/qx-update-hk/qx/2/7.0.BIN");
  missing.ifMatch = "\"stale\"";
  StoreRequest unsigned_request = SignedObject();
  unsigned_request.authorization.clear();
  unsigned_request.ifMatch = "\"stale\"";
  struct Case {
    const char* what;
    StoreRequest request;
    // An absent If-Match and an empty one are different: absent sets no condition, while the empty
    // header below is a condition that cannot hold and gives 412.
    std::optional<std::string> ifMatch;
    std::string range;
    int status;
    const char* code;
  };
  // The rows fix the order of the checks by failing two at once: signature before If-Match (403),
  // key before If-Match (404), and If-Match before the range (412, although "bytes=99-" of 13
  // bytes would alone be a 416).
  const Case cases[] = {
      {"matching tag", SignedObject(), etag, "", 200, ""},
      {"matching tag and a range", SignedObject(), etag, "bytes=1-2", 206, ""},
      {"any tag", SignedObject(), std::string("*"), "", 200, ""},
      {"one of a list", SignedObject(), "\"stale\", " + etag, "", 200, ""},
      {"stale tag", SignedObject(), std::string("\"stale\""), "", 412, "PreconditionFailed"},
      {"weak form of the tag", SignedObject(), "W/" + etag, "", 412, "PreconditionFailed"},
      {"empty header", SignedObject(), std::string(), "", 412, "PreconditionFailed"},
      {"stale tag before an unsatisfiable range", SignedObject(), std::string("\"stale\""), "bytes=99-", 412,
       "PreconditionFailed"},
      {"missing object", missing, missing.ifMatch, "", 404, "NoSuchKey"},
      {"unsigned", unsigned_request, unsigned_request.ifMatch, "", 403, "AccessDenied"},
  };
  for (const Case& c : cases) {
    StoreRequest request = c.request;
    request.ifMatch = c.ifMatch;
    request.range = c.range;
    StoreAnswer answer = Answer(request);
    EXPECT_EQ(answer.status, c.status) << c.what;
    EXPECT_EQ(answer.errorCode, c.code) << c.what;
    if (c.status == 412) {
      std::map<std::string, std::string> fields;
      ASSERT_TRUE(answer.body && ParseErrorBody(*answer.body, &fields)) << c.what;
      EXPECT_EQ(fields["Message"], "At least one of the pre-conditions you specified did not hold.");
      EXPECT_FALSE(answer.object) << c.what;
    }
  }
}

TEST_F(ObjectStoreTest, EntityTagFollowsRewritesOfTheFile) {
  const fs::path file = config_.root / "qx-update-hk" / "qx" / "2" / "6.0.BIN";
  const fs::path other = config_.root / "qx-update-hk" / "qx" / "2" / "6.0.BIN.new";
  // Kept so that later writes can be given exact times. Without that, the outcome would depend on
  // how quickly the test runs and on the resolution of the file system's clock.
  const auto written = fs::last_write_time(file);
  const StoreAnswer first = Answer(SignedObject());
  ASSERT_TRUE(first.object);
  const std::string etag = first.Header("ETag");
  EXPECT_EQ(etag, first.object->etag());
  EXPECT_EQ(etag.front(), '"');
  EXPECT_EQ(etag.back(), '"');
  EXPECT_EQ(first.Header("Last-Modified"), FormatHttpDate(first.object->modifiedSeconds()));
  EXPECT_EQ(Answer(SignedObject()).Header("ETag"), etag) << "unchanged file";

  // Rewritten in place with the same size, modified at another time.
  WriteText(file, "PACKAGE BYTES");
  // The new text is also 13 bytes long, so a tag built from the size alone would stay the same and
  // a client could join parts of two different packages.
  fs::last_write_time(file, written + std::chrono::seconds(2));
  const std::string rewritten = Answer(SignedObject()).Header("ETag");
  EXPECT_NE(rewritten, etag);
  EXPECT_EQ(Answer(SignedObject()).Header("ETag"), rewritten) << "unchanged since the rewrite";

  // Replaced by another file with the same size and modification time.
  WriteText(other, "PACKAGE BYTES");
  // Size, modification time and contents now all equal those of the file being replaced. The tag
  // must still change, so it has to depend on the identity of the file as well.
  fs::last_write_time(other, written + std::chrono::seconds(2));
  fs::rename(other, file);
  EXPECT_NE(Answer(SignedObject()).Header("ETag"), rewritten);
}

TEST_F(ObjectStoreTest, KeepsServingTheFileItOpened) {
  const fs::path file = config_.root / "qx-update-hk" / "qx" / "2" / "6.0.BIN";
  const fs::path other = config_.root / "qx-update-hk" / "qx" / "2" / "6.0.BIN.new";
  StoreRequest request = SignedObject();
  request.range = "bytes=8-";
  // The answer holds the opened file, but its bytes are read only after the rename below.
  const StoreAnswer answer = Answer(request);
  WriteText(other, "a longer replacement of the package");
  // The rename gives the name to a new file and leaves the opened one as it was. Writing into the
  // old path instead would change the bytes under the open answer and test something else.
  fs::rename(other, file);
  EXPECT_EQ(BodyOf(answer), "bytes");
  // This is the size of the old file, matching the bytes still being served; the next request
  // opens the name anew and sees the replacement.
  EXPECT_EQ(answer.object->size(), 13u);
  EXPECT_EQ(BodyOf(Answer(SignedObject())), "a longer replacement of the package");
}

// What the store sees of a request the storage client built.
StoreRequest FromClient(const platform::HttpRequest& http) {
  StoreRequest request;
  request.method = http.method;
  // Relies on the URL having a scheme and a path: without a slash after the authority, the substr
  // for the target would throw.
  const size_t authority = http.url.find("://") + 3;
  const size_t path = http.url.find('/', authority);
  request.host = http.url.substr(authority, path - authority);
  request.target = http.url.substr(path);
  // The header map uses lower-case names throughout, so the host is entered under "host" by hand
  // and lookups do not depend on the client's spelling.
  request.headers["host"] = request.host;
  for (const auto& [name, value] : http.headers) {
    std::string lower = name;
    // tolower is undefined for negative values, which a plain char may have, hence the cast to
    // unsigned char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    request.headers[lower] = value;
    if (lower == "date") request.date = value;
    if (lower == "authorization") request.authorization = value;
    if (lower == "content-md5") request.contentMd5 = value;
    if (lower == "content-type") request.contentType = value;
    // These headers are part of the text an OSS signature covers, so they are collected separately
    // as well as kept in `headers`.
    if (lower.rfind("x-oss-", 0) == 0) request.ossHeaders[lower] = value;
  }
  return request;
}

// Adds a second key pair for writing beside the read key and runs requests built by the real
// storage client through the store. Client picks provider and key, Build signs at kNow and
// converts the result with FromClient, and Answer or Write passes it on. Stored then looks at the
// disk directly, independent of what the store claims.
class StoreWithWriteKey : public ObjectStoreTest {
 protected:
  void SetUp() override {
    // The base part must run first: it creates the bucket, the package and the read key, which
    // stay in use here.
    ObjectStoreTest::SetUp();
    config_.writeKeyId = "write-id-0000001";
    config_.writeKeySecret = "write-secret-of-thirty-chars-x";
  }

  StorageOptions Client(StorageProvider provider, bool write) const {
    StorageOptions options;
    options.provider = provider;
    options.endpoint = "127.0.0.1:9920";
    options.accessKeyId = write ? config_.writeKeyId : config_.accessKeyId;
    options.accessKeySecret = write ? config_.writeKeySecret : config_.accessKeySecret;
    options.region = "ap-east-1";
    return options;
  }

  StoreRequest Build(const StorageOptions& options, const StorageRequest& what) const {
    platform::HttpRequest http;
    // An ASSERT is not possible in a function that returns a value, so a failed build is recorded
    // and the test goes on with whatever was filled in.
    EXPECT_TRUE(BuildStorageRequest(options, what, kNow, &http).ok());
    return FromClient(http);
  }

  StoreAnswer Write(const StoreRequest& request, const std::string& body) const {
    // The reader refers to `body` without copying it, so it is good only while this call runs.
    const BodyReader reader = [&body](const std::function<bool(const char*, size_t)>& sink) {
      // In two pieces, as a socket may hand it over.
      const size_t half = body.size() / 2;
      // For 13 bytes the pieces are 6 and 7. When the sink returns false the second piece is not
      // offered, and the failure is passed on to the store.
      return sink(body.data(), half) && sink(body.data() + half, body.size() - half);
    };
    return AnswerWrite(config_, request, kNow, "RID", reader);
  }

  // A missing file also gives an empty string, so comparing with "" checks that nothing was
  // stored, but cannot tell an absent object from an empty one.
  std::string Stored(const std::string& key) const {
    std::ifstream file(config_.root / "qx-update-hk" / key, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }
};

StorageRequest Object(const std::string& method, const std::string& key,
                      std::vector<std::pair<std::string, std::string>> query = {}) {
  StorageRequest what;
  what.method = method;
  what.bucket = "qx-update-hk";
  what.key = key;
  what.query = std::move(query);
  // Reads send no content type. A request that needs another type must change it before Build,
  // because the type goes into the signed request.
  what.contentType = method == "GET" || method == "HEAD" ? "" : "application/octet-stream";
  return what;
}

// The vendor's SDK dates its requests with x-oss-date and signs that value in the date's place.
TEST_F(ObjectStoreTest, TakesTheSignedDateFromXOssDate) {
  StoreRequest request;
  request.method = "GET";
  request.host = "127.0.0.1";
  request.target = "/qx-update-hk/qx/2/6.0.BIN";
  request.contentType = "application/octet-stream";
  const std::string date = FormatHttpDate(kNow);
  // The plain `date` is left empty at first, so the request can succeed only through this header.
  request.ossHeaders["x-oss-date"] = date;
  request.authorization = AuthorizationV1(config_.accessKeyId, config_.accessKeySecret,
                                          StringToSign("GET", "", "application/octet-stream", date,
                                                       request.ossHeaders, "/qx-update-hk/qx/2/6.0.BIN"));
  EXPECT_EQ(Answer(request).status, 200) << *Answer(request).body;
  // A Date header beside it does not count; the x-oss-date does, for the skew and the signature.
  request.date = FormatHttpDate(kNow - 3600);
  EXPECT_EQ(Answer(request).status, 200);
  // The old signature no longer fits this date either, but the skew is reported first. The later
  // change by 60 seconds is within the limit, and there the signature error appears.
  request.ossHeaders["x-oss-date"] = FormatHttpDate(kNow - 3600);
  EXPECT_EQ(Answer(request).errorCode, "RequestTimeTooSkewed");
  request.ossHeaders["x-oss-date"] = FormatHttpDate(kNow - 60);
  EXPECT_EQ(Answer(request).errorCode, "SignatureDoesNotMatch");
}

TEST_F(StoreWithWriteKey, ReadsWithEitherKeyAndEitherSignature) {
  for (StorageProvider provider : {StorageProvider::kOss, StorageProvider::kS3}) {
    for (bool write : {false, true}) {
      const StoreAnswer answer = Answer(Build(Client(provider, write), Object("GET", "qx/2/6.0.BIN")));
      EXPECT_EQ(answer.status, 200) << StorageProviderName(provider) << write
                                    << (answer.body ? *answer.body : "");
      EXPECT_EQ(BodyOf(answer), "package bytes");
    }
  }
  StoreRequest head = Build(Client(StorageProvider::kS3, false), Object("HEAD", "qx/2/6.0.BIN"));
  EXPECT_EQ(Answer(head).Header("Content-MD5"), "krXuNt0uwYDhK/M0T5z2dg==");  // MD5 of "package bytes"
  // The new target names an object that does not exist. The signature error instead of NoSuchKey
  // shows that the signature is checked before the key is looked up.
  StoreRequest tampered = Build(Client(StorageProvider::kS3, false), Object("GET", "qx/2/6.0.BIN"));
  tampered.target = "/qx-update-hk/qx/2/7.0.BIN";
  EXPECT_EQ(Answer(tampered).errorCode, "SignatureDoesNotMatch");
  StoreRequest late = Build(Client(StorageProvider::kS3, false), Object("GET", "qx/2/6.0.BIN"));
  // Calls the store directly because Answer is tied to kNow; here the request stays as signed and
  // the clock moves on by 16 minutes.
  EXPECT_EQ(AnswerRequest(config_, late, kNow + 16 * 60, "RID").errorCode, "RequestTimeTooSkewed");
}

TEST_F(StoreWithWriteKey, PutsAnObjectSignedWithTheWriteKeyOnly) {
  for (StorageProvider provider : {StorageProvider::kOss, StorageProvider::kS3}) {
    SCOPED_TRACE(StorageProviderName(provider));
    // Each provider gets its own key, otherwise the second pass would find the first pass's object
    // and the checks for an empty result would fail.
    const std::string key = std::string("qx/3/") + StorageProviderName(provider) + "/0.0.BIN";
    StorageRequest put = Object("PUT", key);
    put.contentMd5 = "krXuNt0uwYDhK/M0T5z2dg==";
    // The read key signs correctly but has no right to write. The refusal must leave no object
    // behind, as the next line checks.
    EXPECT_EQ(Write(Build(Client(provider, false), put), "package bytes").errorCode, "AccessDenied");
    EXPECT_EQ(Stored(key), "");
    // One letter differs from the text whose MD5 was announced. The object must not appear under
    // its name until the digest of the whole body has been compared.
    EXPECT_EQ(Write(Build(Client(provider, true), put), "package bytez").errorCode, "InvalidDigest");
    EXPECT_EQ(Stored(key), "");
    const StoreAnswer done = Write(Build(Client(provider, true), put), "package bytes");
    EXPECT_EQ(done.status, 200) << (done.body ? *done.body : "");
    EXPECT_EQ(Stored(key), "package bytes");
    // The tag returned by the write must be the one a reader sees, so a client can use it in
    // If-Match straight away.
    EXPECT_EQ(done.Header("ETag"),
              Answer(Build(Client(provider, false), Object("HEAD", key))).Header("ETag"));
  }
  // No temporary file is left beside the objects.
  for (const auto& entry : fs::recursive_directory_iterator(config_.root / "qx-update-hk"))
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST_F(StoreWithWriteKey, AssemblesAMultipartUploadInPartOrder) {
  const StorageOptions writer = Client(StorageProvider::kS3, true);
  const StoreAnswer started = Write(Build(writer, Object("POST", "qx/4/0.0.BIN", {{"uploads", ""}})), "");
  ASSERT_EQ(started.status, 200);
  const std::string& xml = *started.body;
  // 10 is the length of "<UploadId>", so `open` is the first character of the id.
  const size_t open = xml.find("<UploadId>") + 10;
  const std::string id = xml.substr(open, xml.find("</UploadId>") - open);
  std::string complete = "<CompleteMultipartUpload>";
  const char* parts[] = {"first ", "second ", "third"};
  for (int number = 1; number <= 3; ++number) {
    const StoreAnswer part = Write(
        Build(writer,
              Object("PUT", "qx/4/0.0.BIN", {{"partNumber", std::to_string(number)}, {"uploadId", id}})),
        parts[number - 1]);
    ASSERT_EQ(part.status, 200) << (part.body ? *part.body : "");
    // The completion list names every part by its number and by the tag the store returned for it,
    // so it can only be finished after the parts are sent.
    complete += "<Part><PartNumber>" + std::to_string(number) + "</PartNumber><ETag>" + part.Header("ETag") +
                "</ETag></Part>";
  }
  complete += "</CompleteMultipartUpload>";
  EXPECT_EQ(Stored("qx/4/0.0.BIN"), "") << "nothing is offered before the upload completes";
  StorageRequest finish = Object("POST", "qx/4/0.0.BIN", {{"uploadId", id}});
  finish.contentType = "application/xml";
  // The read key may not complete it; a wrong part list is refused.
  EXPECT_EQ(Write(Build(Client(StorageProvider::kS3, false), finish), complete).errorCode, "AccessDenied");
  std::string reordered = complete;
  // 14 is the length of "<PartNumber>1<". The list then reads 9, 2, 3, which is not ascending.
  // This refusal, like the one for the read key, must leave the upload intact, since the correct
  // list is accepted next.
  reordered.replace(reordered.find("<PartNumber>1<"), 14, "<PartNumber>9<");
  EXPECT_EQ(Write(Build(writer, finish), reordered).errorCode, "InvalidPartOrder");
  const StoreAnswer done = Write(Build(writer, finish), complete);
  EXPECT_EQ(done.status, 200) << (done.body ? *done.body : "");
  EXPECT_EQ(Stored("qx/4/0.0.BIN"), "first second third");
  // The upload is gone.
  EXPECT_EQ(Write(Build(writer, finish), complete).errorCode, "NoSuchUpload");

  // An aborted upload leaves nothing.
  const StoreAnswer again = Write(Build(writer, Object("POST", "qx/5/0.0.BIN", {{"uploads", ""}})), "");
  // Takes the id as the 32 characters behind the tag.
  const std::string other = again.body->substr(again.body->find("<UploadId>") + 10, 32);
  EXPECT_EQ(Write(Build(writer, Object("DELETE", "qx/5/0.0.BIN", {{"uploadId", other}})), "").status, 204);
  // Upload folders lie under root but outside every bucket, so unfinished parts cannot be fetched
  // as objects; aborting removes the folder itself.
  EXPECT_FALSE(fs::exists(config_.root / ".qxstore-uploads" / other));
  EXPECT_EQ(Stored("qx/5/0.0.BIN"), "");
}

TEST_F(StoreWithWriteKey, RefusesWritesThatLeaveTheBucketOrExceedTheLimit) {
  const StorageOptions writer = Client(StorageProvider::kOss, true);
  StoreRequest escape = Build(writer, Object("PUT", "qx/x"));
  escape.target = "/qx-update-hk/../outside";
  EXPECT_EQ(Write(escape, "bytes").status, 403);
  EXPECT_EQ(qx::testing::ReadText(folder_.path() / "outside"), "not to be served");
  // A copy, so that the limit of 4 bytes applies only to the next call, whose body has 5.
  StoreConfig small = config_;
  small.maxObjectBytes = 4;
  const BodyReader five = [](const std::function<bool(const char*, size_t)>& sink) {
    return sink("12345", 5);
  };
  EXPECT_EQ(AnswerWrite(small, Build(writer, Object("PUT", "qx/big")), kNow, "RID", five).errorCode,
            "EntityTooLarge");
  // The bytes received before the limit was noticed must not remain as a cut-off object.
  EXPECT_FALSE(fs::exists(config_.root / "qx-update-hk" / "qx" / "big"));
  // The id is signed with the valid write key, so the refusal comes from the id alone. Ids become
  // folder names, and one with "../" must be treated as unknown instead of being followed.
  StoreRequest forged_upload =
      Build(writer, Object("PUT", "qx/p", {{"partNumber", "1"}, {"uploadId", "../../x"}}));
  EXPECT_EQ(Write(forged_upload, "x").errorCode, "NoSuchUpload");
}

TEST(Printable, EscapesControlAndNonAsciiBytes) {
  // The backslash is escaped too, as \x5c. Otherwise a literal "\x0d" in a request would look the
  // same as an escaped carriage return.
  EXPECT_EQ(Printable("GET /a\r\nb\\\xE4"), "GET /a\\x0d\\x0ab\\x5c\\xe4");
}

}  // namespace
}  // namespace qx::store
