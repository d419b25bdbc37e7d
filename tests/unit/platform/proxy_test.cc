// The proxy text: one parser for the settings and every backend, over the shared table.
#include "platform/proxy.h"

#include <gtest/gtest.h>

#include <string>

#include "support/proxy_cases.h"

namespace qx::platform {
namespace {

TEST(ProxyTextTest, EveryCaseOfTheTableReadsAsItsServerOrIsRefused) {
  for (const testing::ProxyTextCase& c : testing::kProxyTextCases) {
    ProxyServer proxy;
    proxy.host = "unchanged";
    const bool parsed = ParseProxyUrl(c.text, &proxy);
    EXPECT_EQ(parsed, c.hostPort != nullptr) << c.text;
    if (!parsed) {
      EXPECT_EQ(proxy.host, "unchanged") << c.text;
      continue;
    }
    EXPECT_EQ(proxy.HostPort(), c.hostPort) << c.text;
    EXPECT_EQ(proxy.Url(), std::string("http://") + c.hostPort) << "the URL never carries the credentials";
    EXPECT_EQ(proxy.user, c.user) << c.text;
    EXPECT_EQ(proxy.password, c.password) << c.text;
    EXPECT_EQ(proxy.hasCredentials(), *c.user != '\0') << c.text;
  }
}

TEST(ProxyTextTest, PercentDecodingTakesTwoHexDigitsAfterEachPercentSign) {
  std::string decoded;
  EXPECT_TRUE(PercentDecode("a%20b%2fc%2F", &decoded));
  EXPECT_EQ(decoded, "a b/c/");
  EXPECT_TRUE(PercentDecode("", &decoded));
  EXPECT_EQ(decoded, "");
  for (const char* bad : {"%", "%2", "a%g0", "%%"}) EXPECT_FALSE(PercentDecode(bad, &decoded)) << bad;
}

}  // namespace
}  // namespace qx::platform
