// The portable parts of the HTTP client that both transfer backends rely on.
#include "platform/http_client.h"

#include <gtest/gtest.h>

namespace qx::platform {
namespace {

TEST(ParseContentLength, TakesPlainDecimalNumbersThatFit) {
  struct Case {
    const char* text;
    int64_t length;
  };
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
      EXPECT_TRUE(status.IsInvalidArgument()) << c.what;
    }
  }
}

TEST(ReachesBodyLimit, CountsTheLimitItselfAsReachedAndZeroAsNoLimit) {
  HttpTransferLimits limits;
  limits.bodyLimitBytes = 100;
  EXPECT_FALSE(ReachesBodyLimit(limits, 99));
  EXPECT_TRUE(ReachesBodyLimit(limits, 100));
  limits.bodyLimitBytes = 0;
  EXPECT_FALSE(ReachesBodyLimit(limits, int64_t{1} << 40));
}

}  // namespace
}  // namespace qx::platform
