// The network, HTTP client and web page services against a small Winsock server on loopback.
#include <gtest/gtest.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <string>
#include <thread>

#include "loopback_server_win32.h"
#include "platform/clock.h"
#include "platform/http_client.h"
#include "platform/net.h"
#include "platform/web_page.h"

namespace qx::platform {
namespace {

using OneShotServer = LoopbackServer;

std::string BodyOf(const HttpResponse& response) {
  std::string body;
  for (const auto& part : response.body) body.append(part.begin(), part.end());
  return body;
}

TEST(NetTest, SocketsTalkToALoopbackPeerAndAShutdownWakesABlockedReceive) {
  OneShotServer server("hello");
  SocketHandle socket = CreateTcpSocket();
  ASSERT_NE(socket, kNoSocket);
  EXPECT_FALSE(ConnectIPv4(socket, "not an address", server.port()));
  ASSERT_TRUE(ConnectIPv4(socket, "127.0.0.1", server.port()));
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  EXPECT_EQ(SendSome(socket, request.data(), request.size()), static_cast<long>(request.size()));
  char buffer[16] = {};
  std::string got;
  for (long n; (n = ReceiveSome(socket, buffer, sizeof buffer)) > 0;)
    got.append(buffer, static_cast<size_t>(n));
  EXPECT_EQ(got, "hello");
  CloseSocket(socket);

  // A receive blocked on a silent peer returns once another thread shuts the socket down.
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, 1);
  int size = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  SocketHandle silent = CreateTcpSocket();
  ASSERT_TRUE(ConnectIPv4(silent, "127.0.0.1", ntohs(address.sin_port)));
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    char byte;
    ReceiveSome(silent, &byte, 1);
    returned = true;
  });
  SleepMillis(100);
  ShutdownSocket(silent);
  reader.join();  // a hang here is the failure
  EXPECT_TRUE(returned);
  EXPECT_LE(SendSome(silent, "x", 1), 0) << "transfers fail after the shutdown";
  CloseSocket(silent);
  closesocket(listener);
}

TEST(NetTest, NamesResolveToDottedAddresses) {
  ASSERT_TRUE(InitializeSockets());
  std::string dotted;
  ASSERT_TRUE(ResolveIPv4("127.0.0.1", &dotted));
  EXPECT_EQ(dotted, "127.0.0.1");
  ASSERT_TRUE(ResolveIPv4("localhost", &dotted));
  EXPECT_EQ(dotted.rfind("127.", 0), 0u);
}

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(InitializeHttpClient()); }
  static void TearDownTestSuite() { TeardownHttpClient(); }
};

TEST_F(HttpClientTest, StatusHeadersAndBodyArriveAndTheHeadersAreSent) {
  OneShotServer server(
      "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\nX-Oss-Request-Id: abc\r\nConnection: "
      "close\r\n\r\nnope!");
  HttpRequest request;
  request.url = server.Url("/qx-update-hk/qx/2/6.0.BIN?x=1");
  request.headers = {{"Date", "Tue, 15 Dec 2026 10:00:00 GMT"}, {"Authorization", "OSS id:sig"}};
  HttpResponse response = PerformHttpRequest(request, HttpTransferLimits{});
  EXPECT_EQ(response.outcome.code(), Status::Code::kOk) << response.outcome.message();
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.Header("x-oss-request-id"), "abc");
  EXPECT_EQ(BodyOf(response), "nope!");
  EXPECT_EQ(server.request().rfind("GET /qx-update-hk/qx/2/6.0.BIN?x=1 HTTP/1.1\r\n", 0), 0u)
      << server.request();
  EXPECT_NE(server.request().find("Authorization: OSS id:sig\r\n"), std::string::npos);
}

TEST_F(HttpClientTest, FailuresAreNamed) {
  struct Case {
    const char* what;
    std::string answer;
    int64_t bodyLimit;
    Status::Code outcome;
  };
  const Case cases[] = {
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", int64_t{1} << 30,
       Status::Code::kCutShort},
      {"announced too large", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 50, Status::Code::kTooLarge},
      {"received too large", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(100, 'x'), 50,
       Status::Code::kTooLarge},
  };
  for (const Case& c : cases) {
    OneShotServer server(c.answer);
    HttpRequest request;
    request.url = server.Url("/object");
    HttpTransferLimits limits;
    limits.bodyLimitBytes = c.bodyLimit;
    EXPECT_EQ(PerformHttpRequest(request, limits).outcome.code(), c.outcome) << c.what;
  }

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
    OneShotServer gone("");
    closed_port = gone.port();
    SocketHandle poke = CreateTcpSocket();
    ConnectIPv4(poke, "127.0.0.1", closed_port);  // lets the server thread finish
    CloseSocket(poke);
  }
  HttpRequest refused;
  refused.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/x";
  EXPECT_EQ(PerformHttpRequest(refused, HttpTransferLimits{}).outcome.code(), Status::Code::kConnect);
}

TEST(WebPageTest, TheBodyIsReadAsAStreamWithTheAgentApplication) {
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n203.0.113.7");
  std::unique_ptr<WebPage> page = OpenWebPage(server.Url("/ip"));
  ASSERT_NE(page, nullptr);
  char buffer[8];
  EXPECT_EQ(page->Read(buffer, 8), 8u);
  EXPECT_EQ(std::string(buffer, 8), "203.0.11");
  EXPECT_EQ(page->Read(buffer, 8), 3u);
  EXPECT_EQ(page->Read(buffer, 8), 0u);
  EXPECT_NE(server.request().find("User-Agent: Application\r\n"), std::string::npos) << server.request();
  EXPECT_EQ(OpenWebPage("file:///c:/windows/win.ini"), nullptr);
}

TEST(WebPageTest, ABodyThatBreaksOffIsAFailureNotAnEnd) {
  struct Case {
    const char* what;
    std::string answer;  // the connection closes after it
    std::string body;
    bool failed;
  };
  const Case cases[] = {
      {"whole announced body", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\n1.2.3.4",
       "1.2.3.4", false},
      {"body that ends with the connection", "HTTP/1.0 200 OK\r\n\r\n1.2.3.4", "1.2.3.4", false},
      {"error status, whole body", "HTTP/1.1 503 Busy\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbusy",
       "busy", false},
      {"shorter than announced", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\nConnection: close\r\n\r\n1.2.3.4",
       "1.2.3.4", true},
  };
  for (const Case& c : cases) {
    OneShotServer server(c.answer);
    std::unique_ptr<WebPage> page = OpenWebPage(server.Url("/ip"));
    ASSERT_NE(page, nullptr) << c.what;
    std::string body;
    char buffer[64];
    for (size_t n, reads = 0; reads < 100 && (n = page->Read(buffer, sizeof buffer)) > 0; ++reads)
      body.append(buffer, n);
    EXPECT_EQ(body, c.body) << c.what;
    EXPECT_EQ(page->Failed(), c.failed) << c.what;
  }
}

constexpr uint32_t kStallMillis = 3000;

// Cancels `cancel` from a thread of its own after 300 ms, and checks the timings of a call that
// the cancel was to end.
class CancelLater {
 public:
  explicit CancelLater(CancelSignal& cancel)
      : canceller_([this, &cancel] {
          SleepMillis(300);
          cancelled_at_ = MonotonicNanos();
          cancel.Cancel();
          cancel_took_ = MonotonicNanos() - cancelled_at_;
        }) {}
  // Call when the call has returned.
  void Check(const char* what) {
    const int64_t returned_at = MonotonicNanos();
    canceller_.join();
    EXPECT_NE(cancelled_at_.load(), 0) << what << ": returned before the cancel";
    EXPECT_LT(returned_at - cancelled_at_.load(), (int64_t{kStallMillis} + 5000) * 1000000) << what;
    EXPECT_LT(cancel_took_.load(), int64_t{1000} * 1000000) << what << ": the cancel blocked";
  }

 private:
  std::atomic<int64_t> cancelled_at_{0};
  std::atomic<int64_t> cancel_took_{0};
  std::thread canceller_;
};

// A cancel closes the page's handles: Windows ends a blocked WinINet call on them at once, wine
// only once the connection moves, so the bound here is the server's pause plus a margin. Either
// way the page has failed, though the server goes on to a whole answer, and cancelling never
// blocks the thread that cancels.
TEST(WebPageTest, ACancelFailsAStalledPageWithoutHoldingTheCanceller) {
  {
    // The body pauses, then ends with the connection (a whole body, had there been no cancel).
    LoopbackServer server({{"HTTP/1.0 200 OK\r\n\r\npartial", kStallMillis}, {"rest"}});
    CancelSignal cancel;
    std::unique_ptr<WebPage> page = OpenWebPage(server.Url("/stalled"), &cancel);
    ASSERT_NE(page, nullptr);
    char buffer[7];
    EXPECT_EQ(page->Read(buffer, sizeof buffer), sizeof buffer);
    EXPECT_FALSE(page->Failed());
    CancelLater later(cancel);
    char more[64];
    page->Read(more, sizeof more);  // what came before the cancel took effect, if anything
    later.Check("reading");
    EXPECT_EQ(page->Read(more, sizeof more), 0u);
    EXPECT_TRUE(page->Failed());
  }
  {
    // The head comes after the pause.
    LoopbackServer server({{"", kStallMillis}, {"HTTP/1.0 200 OK\r\n\r\nlate"}});
    CancelSignal cancel;
    CancelLater later(cancel);
    EXPECT_EQ(OpenWebPage(server.Url("/silent"), &cancel), nullptr);
    later.Check("opening");
  }
  // A signal cancelled beforehand opens nothing.
  OneShotServer unused("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
  CancelSignal cancelled;
  cancelled.Cancel();
  EXPECT_EQ(OpenWebPage(unused.Url("/x"), &cancelled), nullptr);
}

}  // namespace
}  // namespace qx::platform
