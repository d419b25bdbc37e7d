// qxstore as a download client sees it over loopback: large objects whole and by ranges, entity
// tags and If-Match, and the fault switches that tests of a resumable client rely on.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "integration/package_fetch/qxstore_process.h"
#include "platform/clock.h"
#include "storage/error_body.h"
#include "storage/http_date.h"
#include "storage/oss_signing.h"
#include "support/temp_dir.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using namespace qx::testing;

constexpr const char* kBucket = "qx-update-hk";
// Larger than any object of these tests: a runaway answer fails instead of filling memory.
constexpr size_t kBodyLimit = 32u << 20;

struct Reply {
  CURLcode result = CURLE_OK;
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool overflow = false;

  std::string Header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? "" : found->second;
  }
};

size_t TakeBody(char* data, size_t size, size_t count, void* user) {
  Reply* reply = static_cast<Reply*>(user);
  const size_t bytes = size * count;
  if (reply->body.size() + bytes > kBodyLimit) {
    reply->overflow = true;
    return 0;
  }
  reply->body.append(data, bytes);
  return bytes;
}

size_t TakeHeader(char* data, size_t size, size_t count, void* user) {
  Reply* reply = static_cast<Reply*>(user);
  const std::string line(data, size * count);
  const size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    size_t begin = colon + 1, end = line.size();
    while (begin < end && line[begin] == ' ') ++begin;
    while (end > begin && (line[end - 1] == '\r' || line[end - 1] == '\n' || line[end - 1] == ' ')) --end;
    reply->headers[name] = line.substr(begin, end - begin);
  }
  return size * count;
}

// A GET of `key`, signed like the client signs it, with `extra` headers ("Range: bytes=0-").
Reply SignedGet(const QxStoreProcess& store, const std::string& key,
                const std::vector<std::string>& extra = {}, long timeoutSeconds = 60) {
  const std::string resource = std::string("/") + kBucket + "/" + key;
  const std::string date = FormatHttpDate(platform::UnixSeconds());
  const std::string authorization =
      AuthorizationV1(kStoreKeyId, kStoreSecret, StringToSign("GET", "", "", date, {}, resource));
  curl_slist* headers = nullptr;
  for (const std::string& header :
       std::vector<std::string>{"Date: " + date, "Authorization: " + authorization, "Accept:"}) {
    headers = curl_slist_append(headers, header.c_str());
  }
  for (const std::string& header : extra) headers = curl_slist_append(headers, header.c_str());
  const std::string url = "http://" + store.PathStyleEndpoint() + resource;
  Reply reply;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, TakeBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, TakeHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSeconds);
  reply.result = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  return reply;
}

// Polls `condition` until it holds or `limit` has passed.
bool WaitForCondition(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The head of a request for `key` signed for `method`, with `extra` header lines, blank line
// included.
std::string SignedHead(const std::string& method, const std::string& key, const std::string& extra = "") {
  const std::string resource = std::string("/") + kBucket + "/" + key;
  const std::string date = FormatHttpDate(platform::UnixSeconds());
  return method + " " + resource + " HTTP/1.1\r\nHost: 127.0.0.1\r\nDate: " + date + "\r\nAuthorization: " +
         AuthorizationV1(kStoreKeyId, kStoreSecret, StringToSign(method, "", "", date, {}, resource)) +
         "\r\n" + extra + "\r\n";
}

// A connection that sends and reads raw bytes, for requests and clients curl does not make.
class RawClient {
 public:
  // `receiveBuffer` > 0 keeps the socket's receive buffer that small.
  explicit RawClient(int port, int receiveBuffer = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  // False once the store no longer takes bytes.
  bool Send(const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t sent = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      at += static_cast<size_t>(sent);
    }
    return true;
  }

  // Everything the store sends until it closes the connection, or until `limit`; `closed` tells
  // which. At most `most` bytes are kept, the rest only counted in `total`.
  std::string ReadToEnd(std::chrono::seconds limit, bool* closed, uint64_t* total = nullptr,
                        size_t most = 1 << 20) {
    std::string bytes;
    uint64_t count = 0;
    *closed = false;
    const auto end = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
              .count();
      pollfd ready{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) != 1) break;
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) {
        *closed = true;
        break;
      }
      count += static_cast<uint64_t>(got);
      if (bytes.size() < most) bytes.append(buffer, std::min(static_cast<size_t>(got), most - bytes.size()));
    }
    if (total != nullptr) *total = count;
    return bytes;
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::string ErrorCode(const Reply& reply) {
  std::map<std::string, std::string> fields;
  return ParseErrorBody(reply.body, &fields) ? fields["Code"] : "";
}

class QxStoreServingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  static void TearDownTestSuite() { curl_global_cleanup(); }

  void SetUp() override { fs::create_directories(folder_.path() / "root" / kBucket / "qx" / "2"); }
  void TearDown() override { store_.Stop(); }

  fs::path ObjectPath(const std::string& key) const { return folder_.path() / "root" / kBucket / key; }

  // Writes an object of `size` pseudo-random bytes and returns them.
  std::string WriteObject(const std::string& key, size_t size, uint32_t seed = 1) const {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
    std::ofstream(ObjectPath(key), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    return bytes;
  }

  void StartStore(const std::vector<std::string>& extra = {}) {
    ASSERT_TRUE(store_.Start((folder_.path() / "root").string(), LogPath(), extra));
  }

  std::string LogPath() const { return (folder_.path() / "qxstore.log").string(); }

  // True once the running store's log holds `text`.
  bool LogHolds(const std::string& text) const {
    std::ifstream in(LogPath());
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The store's log lines, read once it has stopped.
  std::vector<std::string> LogLines() {
    store_.Stop();
    std::ifstream in(LogPath());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TempDir folder_;
  QxStoreProcess store_;
};

TEST_F(QxStoreServingTest, ServesALargeObjectWholeAndByRanges) {
  constexpr size_t kSize = 20u << 20;
  const std::string object = WriteObject("qx/2/6.0.BIN", kSize);
  StartStore();

  const Reply whole = SignedGet(store_, "qx/2/6.0.BIN");
  ASSERT_EQ(whole.result, CURLE_OK) << curl_easy_strerror(whole.result);
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == object) << "whole object differs, " << whole.body.size() << " bytes";
  const std::string etag = whole.Header("etag");
  ASSERT_GE(etag.size(), 3u);
  EXPECT_EQ(etag.front(), '"');
  EXPECT_EQ(etag.back(), '"');
  EXPECT_EQ(whole.Header("accept-ranges"), "bytes");
  EXPECT_FALSE(whole.Header("last-modified").empty());
  EXPECT_EQ(whole.Header("content-range"), "");

  struct Case {
    std::string range;
    long status;
    size_t first;  // the bytes expected: object[first, first + length)
    size_t length;
    std::string contentRange;
  };
  const Case cases[] = {
      {"bytes=0-0", 206, 0, 1, "bytes 0-0/20971520"},
      {"bytes=5000001-15000000", 206, 5000001, 10000000, "bytes 5000001-15000000/20971520"},
      {"bytes=20000000-", 206, 20000000, kSize - 20000000, "bytes 20000000-20971519/20971520"},
      {"bytes=-65537", 206, kSize - 65537, 65537, "bytes 20905983-20971519/20971520"},
      {"bytes=20971519-30000000", 206, kSize - 1, 1, "bytes 20971519-20971519/20971520"},
      // Ignored: the whole object.
      {"bytes=0-1,5-6", 200, 0, kSize, ""},
      {"bytes=abc", 200, 0, kSize, ""},
      {"bytes=5-3", 200, 0, kSize, ""},
  };
  for (const Case& c : cases) {
    const Reply reply = SignedGet(store_, "qx/2/6.0.BIN", {"Range: " + c.range});
    ASSERT_EQ(reply.result, CURLE_OK) << c.range << ": " << curl_easy_strerror(reply.result);
    EXPECT_EQ(reply.status, c.status) << c.range;
    EXPECT_EQ(reply.Header("content-range"), c.contentRange) << c.range;
    EXPECT_EQ(reply.Header("etag"), etag) << c.range;
    EXPECT_EQ(reply.body.size(), c.length) << c.range;
    EXPECT_TRUE(reply.body == object.substr(c.first, c.length)) << c.range << ": bytes differ";
  }

  const Reply past_end = SignedGet(store_, "qx/2/6.0.BIN", {"Range: bytes=20971520-"});
  EXPECT_EQ(past_end.status, 416);
  EXPECT_EQ(past_end.Header("content-range"), "bytes */20971520");
  EXPECT_EQ(ErrorCode(past_end), "InvalidRange") << past_end.body;
}

TEST_F(QxStoreServingTest, CutsOnlyTheFirstLongAnswers) {
  const std::string object = WriteObject("qx/2/6.0.BIN", 300000);
  const std::string small = WriteObject("qx/2/small.BIN", 1000, 2);
  StartStore({"--cut-body-at", "100000", "--cut-requests", "2"});

  // An answer no longer than the cut is sent whole and does not count.
  const Reply small_reply = SignedGet(store_, "qx/2/small.BIN");
  EXPECT_EQ(small_reply.result, CURLE_OK);
  EXPECT_TRUE(small_reply.body == small);

  // A client that resumes where each cut left it gets the whole object on the third request.
  std::string received;
  const CURLcode expected[] = {CURLE_PARTIAL_FILE, CURLE_PARTIAL_FILE, CURLE_OK};
  for (CURLcode result : expected) {
    const Reply reply = SignedGet(
        store_, "qx/2/6.0.BIN",
        received.empty() ? std::vector<std::string>{}
                         : std::vector<std::string>{"Range: bytes=" + std::to_string(received.size()) + "-"});
    EXPECT_EQ(reply.result, result) << "from " << received.size() << ": " << curl_easy_strerror(reply.result);
    EXPECT_EQ(reply.status, received.empty() ? 200 : 206) << "from " << received.size();
    if (result != CURLE_OK) {
      EXPECT_EQ(reply.body.size(), 100000u) << "from " << received.size();
    }
    received += reply.body;
  }
  EXPECT_TRUE(received == object) << received.size() << " bytes received";

  int cut_lines = 0;
  bool logged_range = false;
  for (const std::string& line : LogLines()) {
    if (line.find(" cut=100000") != std::string::npos) ++cut_lines;
    if (line.find("range=bytes=100000- status=206") != std::string::npos) logged_range = true;
  }
  EXPECT_EQ(cut_lines, 2);
  EXPECT_TRUE(logged_range);
}

TEST_F(QxStoreServingTest, FailsOnlyTheFirstRequests) {
  const std::string object = WriteObject("qx/2/6.0.BIN", 5000);
  StartStore({"--fail-status", "503", "--fail-requests", "2"});
  struct Case {
    const char* key;
    long status;
  };
  // Any request counts, also one for a missing object.
  const Case cases[] = {
      {"qx/2/7.0.BIN", 503}, {"qx/2/6.0.BIN", 503}, {"qx/2/6.0.BIN", 200}, {"qx/2/7.0.BIN", 404}};
  for (const Case& c : cases) {
    const Reply reply = SignedGet(store_, c.key);
    EXPECT_EQ(reply.result, CURLE_OK) << c.key;
    EXPECT_EQ(reply.status, c.status) << c.key;
    if (c.status == 503) {
      EXPECT_EQ(reply.body, "qxstore: injected failure\n");
    } else if (c.status == 200) {
      EXPECT_TRUE(reply.body == object);
    }
  }
}

TEST_F(QxStoreServingTest, RefusesAStaleIfMatch) {
  const fs::path path = ObjectPath("qx/2/6.0.BIN");
  WriteObject("qx/2/6.0.BIN", 200000, 1);
  const auto written = fs::last_write_time(path);
  StartStore();
  const std::string stale = SignedGet(store_, "qx/2/6.0.BIN").Header("etag");
  ASSERT_FALSE(stale.empty());
  EXPECT_EQ(SignedGet(store_, "qx/2/6.0.BIN", {"If-Match: " + stale, "Range: bytes=100-"}).status, 206);

  // The object is rewritten with the same size: a resumed download must not mix the two.
  const std::string fresh_bytes = WriteObject("qx/2/6.0.BIN", 200000, 2);
  fs::last_write_time(path, written + std::chrono::seconds(2));
  const Reply refused = SignedGet(store_, "qx/2/6.0.BIN", {"If-Match: " + stale, "Range: bytes=100-"});
  EXPECT_EQ(refused.status, 412);
  EXPECT_EQ(ErrorCode(refused), "PreconditionFailed") << refused.body;

  const std::string fresh = SignedGet(store_, "qx/2/6.0.BIN").Header("etag");
  EXPECT_NE(fresh, stale);
  const Reply resumed = SignedGet(store_, "qx/2/6.0.BIN", {"If-Match: " + fresh, "Range: bytes=100-"});
  EXPECT_EQ(resumed.status, 206);
  EXPECT_TRUE(resumed.body == fresh_bytes.substr(100));
}

TEST_F(QxStoreServingTest, IgnoresRangesWhenToldTo) {
  const std::string object = WriteObject("qx/2/6.0.BIN", 100000);
  StartStore({"--ignore-range"});
  for (const std::string range : {"bytes=10-20", "bytes=-5", "bytes=100000-"}) {
    const Reply reply = SignedGet(store_, "qx/2/6.0.BIN", {"Range: " + range});
    EXPECT_EQ(reply.result, CURLE_OK) << range;
    EXPECT_EQ(reply.status, 200) << range;
    EXPECT_TRUE(reply.body == object) << range;
    EXPECT_EQ(reply.Header("accept-ranges"), "") << range;
    EXPECT_EQ(reply.Header("content-range"), "") << range;
    EXPECT_FALSE(reply.Header("etag").empty()) << range;
  }
}

TEST_F(QxStoreServingTest, DeliversAThrottledBodyWhole) {
  const std::string object = WriteObject("qx/2/6.0.BIN", 64 * 1024);
  StartStore({"--throttle-bps", "32768"});
  const Reply whole = SignedGet(store_, "qx/2/6.0.BIN");
  EXPECT_EQ(whole.result, CURLE_OK) << curl_easy_strerror(whole.result);
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == object);
  const Reply missing = SignedGet(store_, "qx/2/7.0.BIN");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(ErrorCode(missing), "NoSuchKey") << missing.body;
}

// Only GET and HEAD are served. Any other method, a request that announces a body and a head
// larger than the limit are answered at once and the connection closed: the store never waits
// for (or keeps) the gigabyte each of these announces.
TEST_F(QxStoreServingTest, RefusesOtherMethodsBodiesAndLargeHeadsUnread) {
  WriteObject("qx/2/6.0.BIN", 5000);
  StartStore();
  const std::string gigabyte = "Content-Length: 1073741824\r\n";
  struct Case {
    std::string method;
    std::string extra;
    std::string status;
  };
  const Case cases[] = {
      {"POST", gigabyte, "405"},
      {"PUT", gigabyte, "405"},
      {"PUT", gigabyte + "Expect: 100-continue\r\n", "405"},
      {"PATCH", "Transfer-Encoding: chunked\r\n", "405"},
      {"DELETE", "", "405"},
      {"OPTIONS", "", "405"},
      {"GET", gigabyte, "413"},
      {"GET", "X-Filler: " + std::string(20000, 'a') + "\r\n", "431"},
      // An empty body is no body.
      {"GET", "Content-Length: 0\r\nConnection: close\r\n", "200"},
  };
  for (const Case& c : cases) {
    const std::string what = c.method + " " + c.extra.substr(0, 40);
    RawClient client(store_.port());
    ASSERT_TRUE(client.connected());
    client.Send(SignedHead(c.method, "qx/2/6.0.BIN", c.extra) +
                (c.status == "200" ? "" : std::string(65536, 'b')));
    bool closed = false;
    const std::string answer = client.ReadToEnd(std::chrono::seconds(20), &closed);
    EXPECT_TRUE(closed) << what;
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + c.status + " ", 0), 0u) << what << ": " << answer.substr(0, 200);
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << what;
    if (c.status == "405") {
      EXPECT_NE(answer.find("Allow: GET, HEAD"), std::string::npos) << what << answer;
    }
  }

  // HEAD answers as GET does, without the body.
  RawClient head(store_.port());
  head.Send(SignedHead("HEAD", "qx/2/6.0.BIN", "Connection: close\r\n"));
  bool closed = false;
  const std::string answer = head.ReadToEnd(std::chrono::seconds(20), &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
  EXPECT_NE(answer.find("Content-Length: 5000\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("\r\n\r\n") + 4, answer.size()) << answer;
}

// Clients that trickle their headers a byte at a time hold connections, yet a normal GET is
// answered: connections have threads of their own up to the cap.
TEST_F(QxStoreServingTest, SlowClientsDoNotLockOutAGet) {
  const std::string object = WriteObject("qx/2/6.0.BIN", 100000);
  StartStore();
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 24; ++i) {
    slow.push_back(std::make_unique<RawClient>(store_.port()));
    slow.back()->Send("GET /" + std::string(kBucket) + "/qx/2/6.0.BIN HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (int round = 0; round < 200 && !done; ++round) {
      for (auto& client : slow) client->Send("X");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  // The bound only tells a lock-out (no answer while the slow clients trickle) from an answer.
  const Reply reply = SignedGet(store_, "qx/2/6.0.BIN", {}, 50);
  done = true;
  trickle.join();
  EXPECT_EQ(reply.result, CURLE_OK) << curl_easy_strerror(reply.result);
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.body == object);
}

// A head that never completes, whether trickled or silent, ends at the header deadline; a client
// that stops reading an answer is dropped after the send time-out.
TEST_F(QxStoreServingTest, DropsSlowClientsAtTheirDeadlines) {
  constexpr size_t kSize = 20u << 20;
  WriteObject("qx/2/6.0.BIN", kSize);
  StartStore({"--header-timeout", "1", "--send-timeout", "1"});

  RawClient silent(store_.port());
  RawClient trickling(store_.port());
  trickling.Send("GET / HTTP/1.1\r\n");
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (int round = 0; round < 100 && !done; ++round) {
      if (!trickling.Send("X")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  for (RawClient* client : {&silent, &trickling}) {
    bool closed = false;
    const std::string answer = client->ReadToEnd(std::chrono::seconds(20), &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 408 ", 0), 0u) << answer;
  }
  done = true;
  trickle.join();

  // The reader takes nothing until the store says it dropped it; then it finds the answer cut.
  RawClient reader(store_.port(), 65536);
  reader.Send(SignedHead("GET", "qx/2/6.0.BIN"));
  EXPECT_TRUE(
      WaitForCondition([&] { return LogHolds("stopped taking the answer"); }, std::chrono::seconds(30)));
  bool closed = false;
  uint64_t received = 0;
  reader.ReadToEnd(std::chrono::seconds(30), &closed, &received, 0);
  EXPECT_TRUE(closed);
  EXPECT_LT(received, kSize);
}

// One connection over the cap is answered 503 at once; when a slot frees, requests are served.
TEST_F(QxStoreServingTest, RefusesConnectionsOverTheCap) {
  const std::string object = WriteObject("qx/2/6.0.BIN", 1000);
  StartStore({"--max-connections", "2"});
  auto first = std::make_unique<RawClient>(store_.port());
  RawClient second(store_.port());
  first->Send("GET / HTTP/1.1\r\n");
  second.Send("GET / HTTP/1.1\r\n");

  RawClient third(store_.port());
  bool closed = false;
  const std::string answer = third.ReadToEnd(std::chrono::seconds(20), &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << answer;

  first.reset();
  Reply reply;
  EXPECT_TRUE(WaitForCondition(
      [&] {
        reply = SignedGet(store_, "qx/2/6.0.BIN");
        return reply.status == 200;
      },
      std::chrono::seconds(20)));
  EXPECT_TRUE(reply.body == object);
  EXPECT_TRUE(LogHolds("refused: too many connections"));
}

}  // namespace
}  // namespace qx
