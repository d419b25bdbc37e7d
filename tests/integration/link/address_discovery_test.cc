// Address discovery over a local HTTP server serving fixture pages, and over raw loopback
// connections for pages that stall or break off.
#include "link/address_discovery.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "link/profile_record.h"
#include "loopback.h"

namespace qx {
namespace {

using std::chrono::milliseconds;
using testing::Clock;

constexpr milliseconds kBudget{5000};
// How far past its budget a lookup may return: the wake-up of its wait, nothing more.
constexpr milliseconds kBudgetSlack{2000};

struct Page {
  int status = 200;
  std::string body;
  milliseconds delay{0};  // before the answer
};

class EchoPages : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get(R"(/(.*))", [this](const httplib::Request& request, httplib::Response& response) {
      std::unique_lock<std::mutex> hold(lock_);
      ++hits_[request.path];
      if (request.path == "/endless") return ServeEndless(response);
      auto page = pages_.find(request.path);
      if (page == pages_.end()) {
        response.status = 404;
        return;
      }
      const Page served = page->second;
      // A slow page; the test's end cuts the delay short.
      released_.wait_for(hold, served.delay, [this] { return stopping_.load(); });
      response.status = served.status;
      response.set_content(served.body, "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
    }
    released_.notify_all();
    server_.stop();
    thread_.join();
  }

  std::string Serve(const std::string& path, std::string body, int status = 200, milliseconds delay = {}) {
    std::lock_guard<std::mutex> hold(lock_);
    pages_[path] = Page{status, std::move(body), delay};
    return Url(path);
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Hits(const std::string& path) {
    std::lock_guard<std::mutex> hold(lock_);
    return hits_[path];
  }

  // "/endless": a chunked body of entry-0 answers that goes on until the client goes away, the
  // test ends, or (a bound for a broken test) 30 s have passed.
  void ServeEndless(httplib::Response& response) {
    response.set_chunked_content_provider("text/html", [this](size_t, httplib::DataSink& sink) {
      const std::string block = [] {
        std::string text;
        while (text.size() < 16 * 1024) text += "x \n192.0.2.1 ";
        return text;
      }();
      ++endless_runs_;
      const auto end = Clock::now() + std::chrono::seconds(30);
      while (!stopping_.load() && Clock::now() < end) {
        if (!sink.write(block.data(), block.size())) break;
        endless_sent_ += block.size();
      }
      endless_ended_ = true;
      return false;
    });
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex lock_;
  std::condition_variable released_;
  std::atomic<bool> stopping_{false};
  std::map<std::string, Page> pages_;
  std::map<std::string, int> hits_;
  std::atomic<uint64_t> endless_sent_{0};
  std::atomic<bool> endless_ended_{false};
  std::atomic<int> endless_runs_{0};  // endless bodies begun
};

// One connection on its own loopback port, answered with raw bytes: the request head is read,
// `answer` is sent, and then the connection is either closed at once or held open (a page
// that stalls) until the client closes it or the test ends.
class RawPage {
 public:
  RawPage(std::string answer, bool hold) : answer_(std::move(answer)), hold_(hold) {
    listener_.Listen();
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawPage() {
    stopping_ = true;
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/ip"; }
  bool ClientClosed() const { return client_closed_; }

 private:
  void Serve() {
    testing::Fd peer = listener_.Accept();
    if (!peer) return;
    std::string head;
    char byte = 0;
    while (head.size() < 64 * 1024 && head.find("\r\n\r\n") == std::string::npos &&
           testing::ReadExactly(peer.get(), &byte, 1)) {
      head.push_back(byte);
    }
    testing::WriteAll(peer.get(), answer_.data(), answer_.size());
    if (!hold_) return;
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (!stopping_ && Clock::now() < end) {
      pollfd p{peer.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) {
        char sink[256];
        if (::recv(peer.get(), sink, sizeof sink, 0) <= 0) {
          client_closed_ = true;
          return;
        }
      }
    }
  }

  testing::LoopbackListener listener_;
  std::string answer_;
  bool hold_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> client_closed_{false};
};

std::string Filler(size_t length) { return std::string(length, '.'); }

// Runs a lookup and measures how long it took.
std::string TimedLookup(const std::string (&urls)[kEchoServices], milliseconds budget, milliseconds* took) {
  const auto start = Clock::now();
  std::string answer = LookUpPublicAddress(platform::DefaultEnv(), urls, budget);
  *took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  return answer;
}

TEST_F(EchoPages, MarkersAcrossChunks) {
  struct Case {
    const char* name;
    int entry;
    std::string body;
    std::string answer;
  } cases[] = {
      {"entry 1", 1, "<p><font color=green>1.2.3.4</font></p>", "1.2.3.4"},
      {"entry 0", 0, "Your IP \n198.51.100.20 (somewhere)", "198.51.100.20"},
      {"later chunk wins", 1, "=green>1.1.1.1</font>" + Filler(4096 * 2) + "=green>2.2.2.2</font>",
       "2.2.2.2"},
      {"later chunk without markers", 1, "=green>1.1.1.1</font>" + Filler(4096 * 2) + "=green>", "1.1.1.1"},
      {"split across the two reads of a chunk", 1, Filler(2044) + "=green>3.3.3.3</font>", "3.3.3.3"},
      {"split across chunks", 1, Filler(4093) + "=green>4.4.4.4</font>", "<none>"},
      {"control bytes to spaces", 1, "=green>\t5.5.5.5\r\n</font>", " 5.5.5.5  "},
      {"utf-8 page converted", 1, "<meta charset=\"UTF-8\">=green>\xE2\x82\xAC 6.6.6.6</font>", "? 6.6.6.6"},
      {"gbk page kept", 1, "<meta charset=gbk>=green>\xC4\xFA 7.7.7.7</font>", "\xC4\xFA 7.7.7.7"},
      {"error status body still read", 1, "=green>8.8.8.8</font>", "8.8.8.8"},
      {"empty page", 1, "", "<none>"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string path = "/case" + std::to_string(n++);
    int status = std::string(c.name) == "error status body still read" ? 503 : 200;
    std::string url = Serve(path, c.body, status);
    EXPECT_EQ(FetchPageAnswer(platform::DefaultEnv(), c.entry, url).value_or("<none>"), c.answer) << c.name;
  }
}

TEST_F(EchoPages, WholeEntryIsTheFirstChunkEvenOnAnErrorPage) {
  std::string first_chunk = "203.0.113.44\n" + Filler(4096 - 13);
  EXPECT_EQ(FetchPageAnswer(platform::DefaultEnv(), 2, Serve("/ip.php", first_chunk + "and more", 200))
                .value_or("<none>"),
            first_chunk);
  EXPECT_EQ(FetchPageAnswer(platform::DefaultEnv(), 2, Serve("/err.php", "busy\r\n", 500)).value_or("<none>"),
            "busy\r\n");
  EXPECT_FALSE(FetchPageAnswer(platform::DefaultEnv(), 2, Serve("/empty.php", "", 200)));
}

TEST_F(EchoPages, WhenEveryPageIsDoneTheOrderTwoZeroOneDecides) {
  const std::string answering[3] = {Serve("/zero", "a \n10.0.0.0 b"), Serve("/one", "=green>10.0.0.1</font>"),
                                    Serve("/two", "10.0.0.2")};
  // Pages that are asked but give nothing: no markers, a 404 with an empty body, an answer
  // that does not fit the 80-byte field.
  const std::string silent[3] = {Serve("/zero-nothing", "no markers"), Url("/missing"),
                                 Serve("/two-long", std::string(kPublicAddressSize, '9'))};
  struct Case {
    bool answers[3];  // by entry
    const char* winner;
  } cases[] = {
      {{true, true, true}, "10.0.0.2"},   {{true, true, false}, "10.0.0.0"},
      {{false, true, false}, "10.0.0.1"}, {{false, false, true}, "10.0.0.2"},
      {{true, false, true}, "10.0.0.2"},  {{false, true, true}, "10.0.0.2"},
      {{true, false, false}, "10.0.0.0"}, {{false, false, false}, "0.0.0.0"},
  };
  for (const Case& c : cases) {
    std::string urls[3];
    for (int i = 0; i < 3; ++i) urls[i] = c.answers[i] ? answering[i] : silent[i];
    EXPECT_EQ(LookUpPublicAddress(platform::DefaultEnv(), urls, kBudget), c.winner)
        << "answering: " << c.answers[0] << c.answers[1] << c.answers[2];
  }
  // 79 bytes fit with the NUL.
  std::string urls[3] = {answering[0], answering[1], Serve("/two-fits", std::string(79, '9'))};
  EXPECT_EQ(LookUpPublicAddress(platform::DefaultEnv(), urls, kBudget), std::string(79, '9'));
}

TEST_F(EchoPages, AFinishedPageWaitsForTheSlowerPagesBeforeIt) {
  const std::string bodies[3] = {"a \n10.0.0.0 b", "=green>10.0.0.1</font>", "10.0.0.2"};
  struct Case {
    const char* name;
    int delayMillis[3];  // by entry; -1: not asked
    const char* winner;
  } cases[] = {
      {"slow page 2 over fast page 0", {0, 0, 800}, "10.0.0.2"},
      {"slow page 0 over fast page 1", {800, 0, -1}, "10.0.0.0"},
      {"slow pages 2 and 0 over fast page 1", {600, 0, 800}, "10.0.0.2"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string urls[3];
    for (int i = 0; i < 3; ++i) {
      if (c.delayMillis[i] < 0) continue;
      urls[i] = Serve("/slow" + std::to_string(n++), bodies[i], 200, milliseconds(c.delayMillis[i]));
    }
    milliseconds took{};
    EXPECT_EQ(TimedLookup(urls, kBudget, &took), c.winner) << c.name;
    EXPECT_LT(took, kBudget) << c.name;
  }
}

TEST_F(EchoPages, NothingAnswersGivesTheZeroAddress) {
  std::string empty[3];
  EXPECT_EQ(LookUpPublicAddress(platform::DefaultEnv(), empty, kBudget), "0.0.0.0");
  std::string dead[3] = {"http://127.0.0.1:1/", "", Url("/missing")};
  EXPECT_EQ(LookUpPublicAddress(platform::DefaultEnv(), dead, kBudget), "0.0.0.0");
  EXPECT_EQ(Hits("/missing"), 1);
  // No budget: nothing is asked.
  std::string answering[3] = {"", "", Serve("/two", "10.0.0.2")};
  EXPECT_EQ(LookUpPublicAddress(platform::DefaultEnv(), answering, milliseconds(0)), "0.0.0.0");
  EXPECT_EQ(Hits("/two"), 0);
}

TEST_F(EchoPages, APageThatStallsCountsAsNoneAtTheBudgetAndIsLetGo) {
  const milliseconds budget(1500);
  RawPage stalled("", /*hold=*/true);
  std::string urls[3] = {Serve("/zero", "a \n10.0.0.0 b"), "", stalled.Url()};
  milliseconds took{};
  EXPECT_EQ(TimedLookup(urls, budget, &took), "10.0.0.0");
  EXPECT_LE(took, budget + kBudgetSlack);
  // The stalled page's connection is closed by the cancel, not by its own 30 s time-out.
  EXPECT_TRUE(testing::WaitFor([&] { return stalled.ClientClosed(); }, milliseconds(3000)));
}

TEST_F(EchoPages, AnEndlessPageEndsAtItsBodyLimitOrOnceTheAnswerIsSettled) {
  const milliseconds budget(1500);
  // Entry 0 reads to the end of its page, which never comes: at the body limit (or the budget,
  // whichever is first) it counts as none.
  std::string urls[3] = {Url("/endless"), Serve("/one", "=green>10.0.0.1</font>"), ""};
  milliseconds took{};
  EXPECT_EQ(TimedLookup(urls, budget, &took), "10.0.0.1");
  EXPECT_LE(took, budget + kBudgetSlack);
  EXPECT_TRUE(testing::WaitFor([&] { return endless_ended_.load(); }, milliseconds(5000)));
  EXPECT_GE(endless_sent_.load(), platform::kWebPageBodyLimit - platform::kWebPageBufferBytes);

  // Once page 2 has answered, the endless page behind it is cancelled at once (if its body had
  // even begun).
  endless_ended_ = false;
  const int runs = endless_runs_.load();
  std::string settled[3] = {Url("/endless"), "", Serve("/two", "10.0.0.2")};
  EXPECT_EQ(TimedLookup(settled, milliseconds(20000), &took), "10.0.0.2");
  EXPECT_LT(took, milliseconds(10000));
  if (endless_runs_.load() > runs) {
    EXPECT_TRUE(testing::WaitFor([&] { return endless_ended_.load(); }, milliseconds(5000)));
  }
}

TEST_F(EchoPages, AnEndlessPageIsReadThroughABoundedBufferUpToTheBodyLimit) {
  platform::CancelSignal cancel;
  std::unique_ptr<platform::WebPage> page =
      platform::OpenWebPage(Url("/endless"), platform::ProxyServer(), &cancel);
  ASSERT_NE(page, nullptr);
  // A reader that asks for little, and one that asks for more than the buffer holds.
  std::vector<char> buffer(1 << 20);
  size_t total = 0;
  for (int i = 0; i < 100; ++i) total += page->Read(buffer.data(), 100);
  EXPECT_EQ(total, 10000u);
  EXPECT_FALSE(page->Failed());
  for (size_t n; (n = page->Read(buffer.data(), buffer.size())) > 0;) total += n;
  // The block that would pass the limit is not taken: a little short of it, never past it.
  EXPECT_LE(total, platform::kWebPageBodyLimit);
  EXPECT_GT(total, platform::kWebPageBodyLimit - platform::kWebPageBufferBytes);
  EXPECT_TRUE(page->Failed()) << "a page past the limit has failed, not ended";
  EXPECT_GT(page->PeakBufferedBytes(), 0u);
  EXPECT_LE(page->PeakBufferedBytes(), platform::kWebPageBufferBytes);

  // The answer of such a page is none, however the page would go on.
  std::unique_ptr<platform::WebPage> again =
      platform::OpenWebPage(Url("/endless"), platform::ProxyServer(), &cancel);
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(ReadPageAnswer(0, *again));
  EXPECT_TRUE(again->Failed());
}

TEST_F(EchoPages, APageThatBreaksOffGivesNoAnswer) {
  struct Case {
    const char* name;
    int entry;
    std::string answer;  // raw bytes; the connection closes after them
    const char* expected;
  } cases[] = {
      {"whole announced body", 1, "HTTP/1.1 200 OK\r\nContent-Length: 21\r\n\r\n=green>1.2.3.4</font>",
       "1.2.3.4"},
      {"body that ends with the connection", 1, "HTTP/1.0 200 OK\r\n\r\n=green>1.2.3.4</font>", "1.2.3.4"},
      {"whole chunked body", 0,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nd\r\na \n1.2.3.4 b\r\n0\r\n\r\n", "1.2.3.4"},
      {"shorter than announced", 1, "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n=green>1.2.3.4</font>",
       "<none>"},
      {"shorter than announced, entry 0", 0, "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\na \n1.2.3.4 b",
       "<none>"},
      {"shorter than announced, entry 2", 2, "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n1.2.3.4",
       "<none>"},
      {"chunked, cut inside a chunk", 0,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\na \n1.2.3.4 b", "<none>"},
      {"chunked, no last chunk", 0,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nd\r\na \n1.2.3.4 b\r\n", "<none>"},
  };
  for (const Case& c : cases) {
    RawPage page(c.answer, /*hold=*/false);
    EXPECT_EQ(FetchPageAnswer(platform::DefaultEnv(), c.entry, page.Url()).value_or("<none>"), c.expected)
        << c.name;
  }

  // In a lookup, the broken page 2 gives way to page 0.
  RawPage broken("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n10.9.9.9", /*hold=*/false);
  std::string urls[3] = {Serve("/zero", "a \n10.0.0.0 b"), "", broken.Url()};
  EXPECT_EQ(LookUpPublicAddress(platform::DefaultEnv(), urls, kBudget), "10.0.0.0");
}

TEST(ResolveServerAddress, DottedNamesAndLocalhost) {
  EXPECT_EQ(ResolveServerAddress(platform::DefaultEnv(), "127.0.0.1").value_or(""), "127.0.0.1");
  EXPECT_EQ(ResolveServerAddress(platform::DefaultEnv(), "127.1.2.3").value_or(""), "127.1.2.3");
  EXPECT_EQ(ResolveServerAddress(platform::DefaultEnv(), "localhost").value_or(""), "127.0.0.1");
  EXPECT_FALSE(ResolveServerAddress(platform::DefaultEnv(), ""));
}

}  // namespace
}  // namespace qx
