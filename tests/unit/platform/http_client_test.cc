// The HTTP client as every build has it: the checks both transfer backends rely on, and whole
// transfers against a scripted server on loopback (pieces, limits, refusals, cancels, failures by
// kind, the proxy override).
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/cancel.h"
#include "platform/clock.h"
#include "platform/web_page.h"
#include "unit/platform/loopback_server.h"

namespace qx::platform {
namespace {

using qx::testing::AnswerPiece;
using qx::testing::LoopbackServer;

TEST(ParseContentLength, TakesPlainDecimalNumbersThatFit) {
  struct Case {
    const char* text;
    int64_t length;
  };
  // Only digits are accepted, leading zeros included; everything else gives -1, with no trimming
  // of spaces. The largest valid entry lies 8 below the int64_t maximum of 9223372036854775807,
  // and the twenty nines must be refused rather than wrap around.
  const Case cases[] = {
      {"0", 0},
      {"1", 1},
      {"000123", 123},
      {"70000", 70000},
      {"9223372036854775799", 9223372036854775799},
      {"", -1},
      {" 5", -1},
      {"5 ", -1},
      {"+5", -1},
      {"-5", -1},
      {"0x10", -1},
      {"1,2", -1},
      {"99999999999999999999", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseContentLength(c.text), c.length) << '"' << c.text << '"';
}

TEST(CheckSendable, RefusesWhatWouldSplitTheRequestHead) {
  struct Case {
    const char* what;
    HttpRequest request;
    bool sendable;
  };
  // A line break in any part would end its line and let the rest pass as a header of its own, as
  // "v\nX-Injected: 1" shows. A colon in a name shifts the border to the value: "A:B: v" reads as
  // header A with the value "B: v". The NUL case gives its length of 3 explicitly, since a plain
  // literal would stop at the NUL and test only "v".
  const Case cases[] = {
      {"plain GET", {"GET", "http://127.0.0.1/x", {{"Range", "bytes=0-"}}}, true},
      {"empty method", {"", "http://127.0.0.1/x", {}}, false},
      {"line feed in the URL", {"GET", "http://127.0.0.1/x\nHost: y", {}}, false},
      {"carriage return in the method", {"GE\rT", "http://127.0.0.1/x", {}}, false},
      {"empty header name", {"GET", "http://127.0.0.1/x", {{"", "v"}}}, false},
      {"colon in a header name", {"GET", "http://127.0.0.1/x", {{"A:B", "v"}}}, false},
      {"line feed in a header value", {"GET", "http://127.0.0.1/x", {{"A", "v\nX-Injected: 1"}}}, false},
      {"NUL in a header value", {"GET", "http://127.0.0.1/x", {{"A", std::string("v\0w", 3)}}}, false},
  };
  for (const Case& c : cases) {
    const Status status = CheckSendable(c.request);
    EXPECT_EQ(status.ok(), c.sendable) << c.what;
    if (!c.sendable) {
      // The code matters as well as the refusal: FailuresAreNamed expects the same one from a
      // whole transfer with an unsendable header.
      EXPECT_TRUE(status.IsInvalidArgument()) << c.what;
    }
  }
}

TEST(ReachesBodyLimit, CountsTheLimitItselfAsReachedAndZeroAsNoLimit) {
  HttpTransferLimits limits;
  limits.bodyLimitBytes = 100;
  // With a limit of 100, the largest body that still passes is 99 bytes. The transfer tables below
  // rely on this border too.
  EXPECT_FALSE(ReachesBodyLimit(limits, 99));
  EXPECT_TRUE(ReachesBodyLimit(limits, 100));
  // Zero switches the limit off, so even 2^40 bytes don't reach it.
  limits.bodyLimitBytes = 0;
  EXPECT_FALSE(ReachesBodyLimit(limits, int64_t{1} << 40));
}

// Keeps what the transfer hands over, and in which order.
class RecordingReceiver : public HttpResponseReceiver {
 public:
  // These two are set by the test before the transfer; the fields below are filled by the
  // callbacks.
  bool refuseHead = false;
  bool refuseBody = false;

  int heads = 0;
  int32_t status = 0;
  HttpHeaders headers;
  std::string body;
  int pieces = 0;
  size_t largestPiece = 0;
  // Once set it stays set, so a wrong order is noticed even if a head arrives later.
  bool bodyBeforeHead = false;

  // The head is recorded before the answer is given, so a refused head still counts: the "head
  // refused" case expects heads to be 1.
  bool OnHead(int32_t head_status, const HttpHeaders& head_headers) override {
    ++heads;
    status = head_status;
    headers = head_headers;
    return !refuseHead;
  }
  // The bytes are copied at once, so the record doesn't depend on how long `data` stays valid. As
  // with the head, a refused piece is still counted.
  bool OnBody(const uint8_t* data, size_t size) override {
    if (heads == 0) bodyBeforeHead = true;
    ++pieces;
    largestPiece = std::max(largestPiece, size);
    body.append(reinterpret_cast<const char*>(data), size);
    return !refuseBody;
  }
};

// Compares names exactly and returns the first match, so the spelling must be the one the server
// sent. response.Header, in contrast, is asked in lower case for mixed-case names. A missing
// header and an empty one both give "".
std::string HeaderOf(const HttpHeaders& headers, const std::string& name) {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

// The response keeps its body as separate parts, so they have to be joined in order before a
// comparison.
std::string BodyOf(const HttpResponse& response) {
  std::string body;
  for (const auto& part : response.body) body.append(part.begin(), part.end());
  return body;
}

class HttpTransferTest : public ::testing::Test {
 protected:
  // The client is set up once for the whole suite, before its first transfer, and torn down after
  // its last one, not around each test.
  static void SetUpTestSuite() { ASSERT_TRUE(InitializeHttpClient()); }
  static void TearDownTestSuite() { TeardownHttpClient(); }

  // The method stays at its default, which the request lines checked below show to be GET.
  static HttpRequest Get(const std::string& url) {
    HttpRequest request;
    request.url = url;
    return request;
  }
};

TEST_F(HttpTransferTest, StatusHeadersAndBodyArriveAndTheHeadersAreSent) {
  LoopbackServer server(
      "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\nX-Oss-Request-Id: abc\r\nConnection: "
      "close\r\n\r\nnope!");
  HttpRequest request;
  request.url = server.Url("/qx-update-hk/qx/2/6.0.BIN?x=1");
  request.headers = {{"Date", "Tue, 15 Dec 2026 10:00:00 GMT"}, {"Authorization", "OSS id:sig"}};
  HttpResponse response = PerformHttpRequest(request, HttpTransferLimits{});
  // The outcome speaks only of the transfer. A 404 that arrives complete is kOk, and the server's
  // verdict is found in `status`.
  EXPECT_EQ(response.outcome.code(), Status::Code::kOk) << response.outcome.message();
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.Header("x-oss-request-id"), "abc");
  EXPECT_EQ(BodyOf(response), "nope!");
  // The path and query must go out unchanged; rfind with position 0 makes this a test of how the
  // request starts.
  EXPECT_EQ(server.request().rfind("GET /qx-update-hk/qx/2/6.0.BIN?x=1 HTTP/1.1\r\n", 0), 0u)
      << server.request();
  EXPECT_NE(server.request().find("Authorization: OSS id:sig\r\n"), std::string::npos);
}

TEST_F(HttpTransferTest, FailuresAreNamed) {
  struct Case {
    const char* what;
    std::string answer;
    int64_t bodyLimit;
    Status::Code outcome;
  };
  // "only this" is 9 of the 100 announced bytes. The two large cases fail in different ways: the
  // first by its Content-Length alone, the second without any length, where only counting the
  // received bytes can notice that 50 was passed.
  const Case cases[] = {
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", int64_t{1} << 30,
       Status::Code::kCutShort},
      {"announced too large", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 50, Status::Code::kTooLarge},
      {"received too large", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(100, 'x'), 50,
       Status::Code::kTooLarge},
  };
  for (const Case& c : cases) {
    LoopbackServer server(c.answer);
    HttpRequest request;
    request.url = server.Url("/object");
    HttpTransferLimits limits;
    limits.bodyLimitBytes = c.bodyLimit;
    EXPECT_EQ(PerformHttpRequest(request, limits).outcome.code(), c.outcome) << c.what;
  }

  // Getting kInvalidArgument here, and not kConnect, shows that the header is judged before the
  // connection's fate matters.
  HttpRequest bad;
  bad.url = "http://127.0.0.1:1/x";
  bad.headers = {{"X-Evil", "a\r\nInjected: yes"}};
  EXPECT_EQ(PerformHttpRequest(bad, HttpTransferLimits{}).outcome.code(), Status::Code::kInvalidArgument);
  HttpRequest ftp;
  ftp.url = "ftp://127.0.0.1/x";
  EXPECT_EQ(PerformHttpRequest(ftp, HttpTransferLimits{}).outcome.code(), Status::Code::kInvalidArgument);

  // A port nobody listens on: a listener closed before the request.
  uint16_t closed_port = 0;
  {
    LoopbackServer gone("");
    closed_port = gone.port();
  }
  HttpRequest refused;
  // Nothing answers on this port any more, so the failure must be kConnect, distinct from a
  // transfer that began and broke off.
  refused.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/x";
  EXPECT_EQ(PerformHttpRequest(refused, HttpTransferLimits{}).outcome.code(), Status::Code::kConnect);
}

TEST_F(HttpTransferTest, TheHeadComesOnceThenTheBodyInOrder) {
  LoopbackServer server(
      {{"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 10\r\nETag: \"v6\"\r\n\r\nabc", 100},
       {"defg", 100},
       {"hij"}});
  RecordingReceiver receiver;
  // The returned response still carries the status and headers, so they can be read from there as
  // well as from the receiver.
  HttpResponse response = StreamHttpRequest(Get(server.Url("/qx/6.0.BIN")), HttpTransferLimits{}, receiver);
  EXPECT_EQ(response.outcome.code(), Status::Code::kOk) << response.outcome.message();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.Header("etag"), "\"v6\"");
  EXPECT_TRUE(response.body.empty()) << "the body went to the receiver only";
  EXPECT_EQ(receiver.heads, 1);
  EXPECT_EQ(receiver.status, 200);
  EXPECT_EQ(HeaderOf(receiver.headers, "ETag"), "\"v6\"");
  EXPECT_FALSE(receiver.bodyBeforeHead);
  EXPECT_EQ(receiver.body, "abcdefghij");
  // At least two, not exactly three: TCP may join neighbouring sends, so the number of pieces sent
  // isn't the number received.
  EXPECT_GE(receiver.pieces, 2) << "each piece is handed on as it comes, not gathered to the end";
}

TEST_F(HttpTransferTest, OutcomesOfTheBodyAndOfTheReceiver) {
  std::string large(300000, '\0');
  // The period of 23 doesn't divide a power of two. 65536 % 23 is 9, so a 64 KiB block that is
  // lost, repeated or swapped shifts the letters and fails the comparison.
  for (size_t k = 0; k < large.size(); ++k) large[k] = static_cast<char>('a' + k % 23);
  const char* kAny = "(any)";  // the body is not checked
  struct Case {
    const char* what;
    std::vector<AnswerPiece> answer;
    int64_t bodyLimit;
    bool refuseHead;
    bool refuseBody;
    Status::Code outcome;
    // The head is held back until the first body byte arrives or the transfer ends well. So an
    // empty body and a 204 still give one head, while an answer cut off before any body byte, or
    // one announced at or over the limit, gives none.
    int heads;
    // What the receiver should hold at the end, also after a failure: the 9 bytes before a cut are
    // kept. Chunk framing is gone by then, so "3\r\nabc" and "4\r\ndefg" arrive as "abcdefg".
    std::string body;
  };
  // An announced length equal to the limit (50 of 50) is already too large. With no length
  // announced, the first 40 bytes pass under the limit of 50 and bring the head along, and the
  // next 60 make the transfer fail.
  const Case cases[] = {
      {"a body larger than the buffer",
       {{"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(large.size()) +
         "\r\n\r\n" + large}},
       int64_t{1} << 30,
       false,
       false,
       Status::Code::kOk,
       1,
       large},
      {"a chunked body",
       {{"HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", 100},
        {"4\r\ndefg\r\n0\r\n\r\n"}},
       int64_t{1} << 30,
       false,
       false,
       Status::Code::kOk,
       1,
       "abcdefg"},
      {"no body at all",
       {{"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"}},
       int64_t{1} << 30,
       false,
       false,
       Status::Code::kOk,
       1,
       ""},
      {"an empty body",
       {{"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"}},
       int64_t{1} << 30,
       false,
       false,
       Status::Code::kOk,
       1,
       ""},
      {"cut short",
       {{"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 100\r\n\r\nonly this"}},
       int64_t{1} << 30,
       false,
       false,
       Status::Code::kCutShort,
       1,
       "only this"},
      {"cut short before any byte",
       {{"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 100\r\n\r\n"}},
       int64_t{1} << 30,
       false,
       false,
       Status::Code::kCutShort,
       0,
       ""},
      {"announced over the limit",
       {{"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x')}},
       50,
       false,
       false,
       Status::Code::kTooLarge,
       0,
       ""},
      {"announced at the limit",
       {{"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 50\r\n\r\n" + std::string(50, 'x')}},
       50,
       false,
       false,
       Status::Code::kTooLarge,
       0,
       ""},
      {"received over the limit",
       {{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(40, 'x'), 100}, {std::string(60, 'y')}},
       50,
       false,
       false,
       Status::Code::kTooLarge,
       1,
       kAny},
      {"the head refused",
       {{"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 4\r\n\r\nbody"}},
       int64_t{1} << 30,
       true,
       false,
       Status::Code::kRefused,
       1,
       ""},
      {"the body refused",
       {{"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 8\r\n\r\nbody", 100}, {"more"}},
       int64_t{1} << 30,
       false,
       true,
       Status::Code::kRefused,
       1,
       kAny},
  };
  for (const Case& c : cases) {
    LoopbackServer server(c.answer);
    RecordingReceiver receiver;
    receiver.refuseHead = c.refuseHead;
    receiver.refuseBody = c.refuseBody;
    HttpTransferLimits limits;
    limits.bodyLimitBytes = c.bodyLimit;
    HttpResponse response = StreamHttpRequest(Get(server.Url("/object")), limits, receiver);
    EXPECT_EQ(response.outcome.code(), c.outcome)
        << c.what << ": " << response.outcome.CodeName() << ", " << response.outcome.message();
    EXPECT_EQ(receiver.heads, c.heads) << c.what;
    EXPECT_FALSE(receiver.bodyBeforeHead) << c.what;
    // This compares the text and not the pointer, so the marker must never equal a real expected
    // body.
    if (c.body != kAny) {
      EXPECT_EQ(receiver.body, c.body) << c.what;
    }
    // The answer to this case comes in two pieces, so a transfer that ignored the refusal could
    // deliver a second one.
    if (c.refuseBody) {
      EXPECT_EQ(receiver.pieces, 1) << c.what << ": nothing after the refusal";
    }
    // With this cap the 300000-byte body needs at least five pieces, as four would hold only
    // 262144 bytes.
    EXPECT_LE(receiver.largestPiece, size_t{64 * 1024}) << c.what << ": one fixed buffer";
    // This holds for the unchecked bodies too: the piece that would reach the limit is withheld,
    // so in the 40 + 60 case the receiver may hold at most 49 bytes.
    EXPECT_LT(static_cast<int64_t>(receiver.body.size()), c.bodyLimit) << c.what;
  }
}

TEST_F(HttpTransferTest, ACancelStopsAStalledTransferPromptly) {
  // Five seconds in the unit of MonotonicNanos: roomy for a slow machine, yet well short of the
  // 60-second low-speed limit, so a timeout can't pass for a cancel.
  constexpr int64_t kBoundNanos = int64_t{5} * 1000000000;
  struct Case {
    const char* what;
    std::vector<AnswerPiece> answer;
    int heads;
  };
  // In the first case the server sends nothing at all. In the second, 7 of 1000 body bytes arrive,
  // enough for the receiver to get its head before the stall.
  const Case cases[] = {
      {"waiting for the head", {}, 0},
      {"waiting for the body",
       {{"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1000\r\n\r\npartial"}},
       1},
  };
  for (const Case& c : cases) {
    // The server holds the connection for longer than the bound; the limits would strike later still.
    LoopbackServer server(c.answer, 20000);
    HttpTransferLimits limits;
    limits.lowSpeedSeconds = 60;
    CancelSignal cancel;
    // Atomic because the canceller thread writes it while this thread runs the transfer.
    std::atomic<int64_t> cancelled_at{0};
    std::thread canceller([&] {
      SleepMillis(300);
      // The time is taken before the signal is given, so the measured delay includes the whole of
      // Cancel().
      cancelled_at = MonotonicNanos();
      cancel.Cancel();
    });
    RecordingReceiver receiver;
    HttpResponse response = StreamHttpRequest(Get(server.Url("/stalled")), limits, receiver, &cancel);
    // Taken before the join, so waiting for the canceller thread doesn't count as part of the
    // transfer's delay.
    const int64_t returned_at = MonotonicNanos();
    // The thread uses locals of this loop by reference and must end before they do. No ASSERT may
    // stand between its start and this join: an early return would destroy a joinable std::thread,
    // which terminates the program.
    canceller.join();
    EXPECT_EQ(response.outcome.code(), Status::Code::kCancelled)
        << c.what << ": " << response.outcome.message();
    EXPECT_NE(cancelled_at.load(), 0) << c.what << ": returned before the cancel";
    EXPECT_LT(returned_at - cancelled_at.load(), kBoundNanos) << c.what;
    EXPECT_EQ(receiver.heads, c.heads) << c.what;
  }

  // A signal cancelled beforehand stops the transfer before it starts.
  LoopbackServer unused("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
  CancelSignal cancel;
  cancel.Cancel();
  RecordingReceiver receiver;
  // The server has a complete answer ready, so only the earlier cancel can explain this outcome
  // and the missing head.
  EXPECT_EQ(StreamHttpRequest(Get(unused.Url("/x")), HttpTransferLimits{}, receiver, &cancel).outcome.code(),
            Status::Code::kCancelled);
  EXPECT_EQ(receiver.heads, 0);
}

// Whether the request line is `server` + `rest`, the server's default port written out or not.
bool RequestLineIs(const std::string& request, const std::string& server, const std::string& rest) {
  // Without a line end, find gives npos and the whole text is compared, which then simply fails to
  // match.
  const std::string line = request.substr(0, request.find("\r\n"));
  return line == server + rest || line == server + ":80" + rest;
}

// Uses EXPECT because ASSERT can't be used in a function that returns a value; a bad URL fails the
// test, but the proxy object is still returned.
ProxyServer Proxy(const std::string& url) {
  ProxyServer proxy;
  EXPECT_TRUE(ParseProxyUrl(url, &proxy)) << url;
  return proxy;
}

TEST_F(HttpTransferTest, TheOverrideProxyTakesTheRequestsInAbsoluteForm) {
  const std::string answer = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok";
  // Names under .example are reserved and belong to no real host, so an "ok" can only have come
  // from the proxy. Each of the two clients gets its own proxy, so their recorded requests can't
  // be confused.
  LoopbackServer storage_proxy(answer);
  LoopbackServer page_proxy(answer);
  {
    HttpTransferLimits limits;
    limits.proxy = Proxy("http://127.0.0.1:" + std::to_string(storage_proxy.port()));
    HttpRequest request = Get("http://updates.example/qx/6.0.BIN?x=1");
    request.headers = {{"Authorization", "OSS id:sig"}};
    HttpResponse response = PerformHttpRequest(request, limits);
    EXPECT_EQ(response.outcome.code(), Status::Code::kOk) << response.outcome.message();
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(
        RequestLineIs(storage_proxy.request(), "GET http://updates.example", "/qx/6.0.BIN?x=1 HTTP/1.1"))
        << storage_proxy.request();
    // The request's own headers must reach the proxy as well, not just the rewritten request line.
    EXPECT_NE(storage_proxy.request().find("Authorization: OSS id:sig\r\n"), std::string::npos);
  }
  {
    // This proxy URL ends in a slash, unlike the one above; both spellings must parse.
    std::unique_ptr<WebPage> page = OpenWebPage(
        "http://pages.example/ip", Proxy("http://127.0.0.1:" + std::to_string(page_proxy.port()) + "/"));
    // An ASSERT, because the page is dereferenced right after.
    ASSERT_NE(page, nullptr);
    char buffer[8];
    // Read's return value serves as the string's length, since the buffer has no terminating NUL.
    EXPECT_EQ(std::string(buffer, page->Read(buffer, sizeof buffer)), "ok");
    EXPECT_TRUE(RequestLineIs(page_proxy.request(), "GET http://pages.example", "/ip HTTP/1.1"))
        << page_proxy.request();
  }
}

}  // namespace
}  // namespace qx::platform
