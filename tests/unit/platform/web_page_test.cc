// The web page service as every build has it, against a scripted server on loopback: the body
// as a stream, the agent, bodies that break off, cancels.
#include "platform/web_page.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "platform/cancel.h"
#include "platform/clock.h"
#include "unit/platform/loopback_server.h"

namespace qx::platform {
namespace {

using qx::testing::LoopbackServer;

TEST(WebPageTest, TheBodyIsReadAsAStreamWithTheAgentApplication) {
  LoopbackServer server("HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n203.0.113.7");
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
    LoopbackServer server(c.answer);
    std::unique_ptr<WebPage> page = OpenWebPage(server.Url("/ip"));
    if (page == nullptr) {
      // libcurl may have seen the whole short answer before the page opens.
      EXPECT_TRUE(c.failed) << c.what << ": only a failed transfer may open no page";
      continue;
    }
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

// A cancel ends a blocked call at once where the backend can; WinINet under wine ends it only once
// the connection moves, so the bound here is the server's pause plus a margin. Either way the page
// has failed, though the server goes on to a whole answer, and cancelling never blocks the thread
// that cancels.
TEST(WebPageTest, ABodyPastTheLimitFailsThereAndIsNotReadOn) {
  for (size_t size : {kWebPageBodyLimit, kWebPageBodyLimit + 1, 20 * kWebPageBodyLimit}) {
    SCOPED_TRACE(size);
    LoopbackServer server("HTTP/1.0 200 OK\r\n\r\n" + std::string(size, '7'));
    std::unique_ptr<WebPage> page = OpenWebPage(server.Url("/ip"));
    const bool within = size <= kWebPageBodyLimit;
    if (page == nullptr) {
      EXPECT_FALSE(within) << "only a failed transfer may open no page";
      continue;
    }
    size_t total = 0;
    char buffer[1024];
    for (size_t n, reads = 0; reads < 1000 && (n = page->Read(buffer, sizeof buffer)) > 0; ++reads)
      total += n;
    EXPECT_EQ(page->Failed(), !within);
    EXPECT_LE(total, kWebPageBodyLimit);
    if (within) {
      EXPECT_EQ(total, size);
    }
  }
}

TEST(WebPageTest, ACancelFailsAStalledPageWithoutHoldingTheCanceller) {
  {
    // The body pauses, then ends with the connection (a whole body, had there been no cancel).
    LoopbackServer server({{"HTTP/1.0 200 OK\r\n\r\npartial", kStallMillis}, {"rest"}});
    CancelSignal cancel;
    std::unique_ptr<WebPage> page = OpenWebPage(server.Url("/stalled"), ProxyServer(), &cancel);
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
    EXPECT_EQ(OpenWebPage(server.Url("/silent"), ProxyServer(), &cancel), nullptr);
    later.Check("opening");
  }
  // A signal cancelled beforehand opens nothing.
  LoopbackServer unused("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
  CancelSignal cancelled;
  cancelled.Cancel();
  EXPECT_EQ(OpenWebPage(unused.Url("/x"), ProxyServer(), &cancelled), nullptr);
}

}  // namespace
}  // namespace qx::platform
