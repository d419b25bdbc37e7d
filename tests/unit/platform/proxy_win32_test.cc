// The proxy override as the Windows backends read it: "http://HOST:PORT" and nothing else, and an
// override of another form stops WinHTTP and WinINet requests alike.
#include "platform/win32/proxy_win32.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/http_client.h"
#include "platform/web_page.h"

namespace qx::platform {
namespace {

class ProxyOverrideTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(InitializeHttpClient()); }
  static void TearDownTestSuite() { TeardownHttpClient(); }
  void TearDown() override { SetHttpProxy(""); }
};

TEST_F(ProxyOverrideTest, AnOverrideNotOfTheFormHttpHostPortStopsEveryRequest) {
  struct Case {
    std::string proxy;
    const wchar_t* hostPort;  // null: refused
  };
  const Case cases[] = {
      {"http://proxy.corp:8080", L"proxy.corp:8080"},
      {"HTTP://10.0.0.1:3128/", L"10.0.0.1:3128"},
      {"http://[::1]:8080", L"[::1]:8080"},
      {"http://proxy_1.corp-2:1", L"proxy_1.corp-2:1"},
      {"proxy.corp:8080", nullptr},
      {"https://proxy.corp:8080", nullptr},
      {"http://proxy.corp", nullptr},
      {"http://proxy.corp:", nullptr},
      {"http://:8080", nullptr},
      {"http://proxy.corp:0", nullptr},
      {"http://proxy.corp:65536", nullptr},
      {"http://proxy.corp:80a", nullptr},
      {"http://user@proxy.corp:8080", nullptr},
      {"http://proxy.corp:8080/path", nullptr},
      {"http://a;b:8080", nullptr},
      {"http://a b:8080", nullptr},
      {"http://::1:8080", nullptr},
  };
  for (const Case& c : cases) {
    std::wstring host_port = L"unchanged";
    EXPECT_EQ(ParseProxyOverride(c.proxy, &host_port), c.hostPort != nullptr) << c.proxy;
    if (c.hostPort != nullptr) {
      EXPECT_TRUE(host_port == c.hostPort) << c.proxy;
      continue;
    }
    // A request must not go out around a proxy the user asked for.
    SetHttpProxy(c.proxy);
    HttpRequest request;
    request.url = "http://127.0.0.1:1/x";
    EXPECT_EQ(PerformHttpRequest(request, HttpTransferLimits{}).outcome.code(),
              Status::Code::kInvalidArgument)
        << c.proxy;
    EXPECT_EQ(OpenWebPage("http://127.0.0.1:1/x"), nullptr) << c.proxy;
  }
}

}  // namespace
}  // namespace qx::platform
