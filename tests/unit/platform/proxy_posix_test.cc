// The system's proxy for the update server's link on Linux: the environment's variables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/proxy.h"

namespace qx::platform {
namespace {

// Sets an environment variable for the scope, restoring the old value.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(SystemProxyTest, TheLinkTakesTheEnvironmentsHttpsProxyUnlessNoProxyNamesTheServer) {
  ScopedVariable lower_all("all_proxy", nullptr);
  ScopedVariable upper_all("ALL_PROXY", nullptr);
  ScopedVariable upper_https("HTTPS_PROXY", nullptr);
  ScopedVariable upper_none("NO_PROXY", nullptr);
  {
    ScopedVariable https("https_proxy", "http://u:p%40@proxy.corp:3128/");
    ScopedVariable none("no_proxy", "localhost, .inside.corp");
    const ProxyServer proxy = SystemProxyFor("updates.example", 9910);
    EXPECT_EQ(proxy.HostPort(), "proxy.corp:3128");
    EXPECT_EQ(proxy.user, "u");
    EXPECT_EQ(proxy.password, "p@");
    EXPECT_FALSE(SystemProxyFor("server.inside.corp", 9910).configured());
    EXPECT_FALSE(SystemProxyFor("inside.corp", 9910).configured());
    EXPECT_FALSE(SystemProxyFor("LOCALHOST", 9910).configured());
    EXPECT_TRUE(SystemProxyFor("outside.corp", 9910).configured()) << "a suffix only at a dot";
  }
  {
    ScopedVariable https("https_proxy", nullptr);
    ScopedVariable all("all_proxy", "proxy.corp:8080");
    ScopedVariable none("no_proxy", nullptr);
    EXPECT_EQ(SystemProxyFor("updates.example", 9910).HostPort(), "proxy.corp:8080") << "no scheme: http";
  }
  {
    ScopedVariable https("https_proxy", "socks5://proxy.corp:1080");
    ScopedVariable none("no_proxy", nullptr);
    EXPECT_FALSE(SystemProxyFor("updates.example", 9910).configured());
  }
  {
    ScopedVariable https("https_proxy", nullptr);
    ScopedVariable none("no_proxy", "*");
    ScopedVariable all("all_proxy", "http://proxy.corp:8080");
    EXPECT_FALSE(SystemProxyFor("updates.example", 9910).configured());
  }
}

}  // namespace
}  // namespace qx::platform
