// Address discovery over a local HTTP server serving fixture pages.
#include "link/address_discovery.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace qx {
namespace {

struct Page {
  int status = 200;
  std::string body;
};

class EchoPages : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get(R"(/(.*))", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard<std::mutex> hold(lock_);
      ++hits_[request.path];
      auto page = pages_.find(request.path);
      if (page == pages_.end()) {
        response.status = 404;
        return;
      }
      response.status = page->second.status;
      response.set_content(page->second.body, "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
  }

  std::string Serve(const std::string& path, std::string body, int status = 200) {
    std::lock_guard<std::mutex> hold(lock_);
    pages_[path] = Page{status, std::move(body)};
    return Url(path);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int Hits(const std::string& path) {
    std::lock_guard<std::mutex> hold(lock_);
    return hits_[path];
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex lock_;
  std::map<std::string, Page> pages_;
  std::map<std::string, int> hits_;
};

std::string Filler(size_t length) { return std::string(length, '.'); }

TEST_F(EchoPages, MarkersAcrossChunks) {
  struct Case {
    const char* name;
    int entry;
    std::string body;
    std::string answer;
  } cases[] = {
      {"entry 1", 1, "<p><font color=green>1.2.3.4</font></p>", "1.2.3.4"},
      {"entry 0", 0, "Your IP \n198.51.100.20 (somewhere)", "198.51.100.20"},
      {"later chunk wins", 1, "=green>1.1.1.1</font>" + Filler(4096 * 2) + "=green>2.2.2.2</font>", "2.2.2.2"},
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
    EXPECT_EQ(FetchPageAnswer(c.entry, url).value_or("<none>"), c.answer) << c.name;
  }
}

TEST_F(EchoPages, WholeEntryIsTheFirstChunkEvenOnAnErrorPage) {
  std::string first_chunk = "203.0.113.44\n" + Filler(4096 - 13);
  EXPECT_EQ(FetchPageAnswer(2, Serve("/ip.php", first_chunk + "and more", 200)).value_or("<none>"), first_chunk);
  EXPECT_EQ(FetchPageAnswer(2, Serve("/err.php", "busy\r\n", 500)).value_or("<none>"), "busy\r\n");
  EXPECT_FALSE(FetchPageAnswer(2, Serve("/empty.php", "", 200)));
}

TEST_F(EchoPages, LookupOrderIsTwoThenZeroThenOne) {
  std::string urls[3] = {Serve("/zero", "a \n10.0.0.0 b"), Serve("/one", "=green>10.0.0.1</font>"),
                         Serve("/two", "10.0.0.2")};
  EXPECT_EQ(LookUpPublicAddress(urls), "10.0.0.2");
  EXPECT_EQ(Hits("/zero"), 0);
  EXPECT_EQ(Hits("/one"), 0);

  urls[2] = Url("/missing");  // 404 with an empty body: no answer
  EXPECT_EQ(LookUpPublicAddress(urls), "10.0.0.0");
  EXPECT_EQ(Hits("/one"), 0);

  urls[0] = Serve("/zero-nothing", "no markers");
  EXPECT_EQ(LookUpPublicAddress(urls), "10.0.0.1");

  // An answer that does not fit the 80-byte field counts as none.
  urls[2] = Serve("/two-long", std::string(80, '9'));
  EXPECT_EQ(LookUpPublicAddress(urls), "10.0.0.1");
  urls[2] = Serve("/two-fits", std::string(79, '9'));
  EXPECT_EQ(LookUpPublicAddress(urls), std::string(79, '9'));
}

TEST_F(EchoPages, NothingAnswersGivesTheZeroAddress) {
  std::string empty[3];
  EXPECT_EQ(LookUpPublicAddress(empty), "0.0.0.0");
  std::string dead[3] = {"http://127.0.0.1:1/", "", Url("/missing")};
  EXPECT_EQ(LookUpPublicAddress(dead), "0.0.0.0");
  EXPECT_EQ(Hits("/missing"), 1);
}

TEST(ResolveServerAddress, DottedNamesAndLocalhost) {
  EXPECT_EQ(ResolveServerAddress("127.0.0.1").value_or(""), "127.0.0.1");
  EXPECT_EQ(ResolveServerAddress("127.1.2.3").value_or(""), "127.1.2.3");
  EXPECT_EQ(ResolveServerAddress("localhost").value_or(""), "127.0.0.1");
  EXPECT_FALSE(ResolveServerAddress(""));
}

}  // namespace
}  // namespace qx
