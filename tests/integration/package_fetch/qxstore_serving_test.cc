// qxstore as a download client sees it over loopback: large objects whole and by ranges, entity
// tags and If-Match, and the fault switches that tests of a resumable client rely on.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "integration/package_fetch/qxstore_process.h"
#include "package/storage_client.h"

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
                const std::vector<std::string>& extra = {}) {
  const std::string resource = std::string("/") + kBucket + "/" + key;
  const std::string date = FormatHttpDate(CurrentUnixSeconds());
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
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  reply.result = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  return reply;
}

std::string ErrorCode(const Reply& reply) {
  std::map<std::string, std::string> fields;
  return ParseErrorBody(reply.body, &fields) ? fields["Code"] : "";
}

class QxStoreServingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  static void TearDownTestSuite() { curl_global_cleanup(); }

  void SetUp() override {
    char pattern[] = "/tmp/qx_qxstore_serving_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    fs::create_directories(folder_ / "root" / kBucket / "qx" / "2");
  }
  void TearDown() override {
    store_.Stop();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  fs::path ObjectPath(const std::string& key) const { return folder_ / "root" / kBucket / key; }

  // Writes an object of `size` pseudo-random bytes and returns them.
  std::string WriteObject(const std::string& key, size_t size, uint32_t seed = 1) const {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
    std::ofstream(ObjectPath(key), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    return bytes;
  }

  void StartStore(const std::vector<std::string>& extra = {}) {
    ASSERT_TRUE(store_.Start((folder_ / "root").string(), LogPath(), extra));
  }

  std::string LogPath() const { return (folder_ / "qxstore.log").string(); }

  // The store's log lines, read once it has stopped.
  std::vector<std::string> LogLines() {
    store_.Stop();
    std::ifstream in(LogPath());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path folder_;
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

}  // namespace
}  // namespace qx
