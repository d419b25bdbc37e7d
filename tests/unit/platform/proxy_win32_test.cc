// The configured proxy as the Windows backends take it: every text the one table accepts names a
// proxy WinHTTP opens a session with (WinINet's pages go through the contract tests), and the user's settings
// give the link's proxy.
#include "platform/win32/proxy_win32.h"

#include <gtest/gtest.h>
#include <winhttp.h>

#include <string>

#include "platform/proxy.h"
#include "platform/win32/wide_text.h"
#include "support/proxy_cases.h"

namespace qx::platform {
namespace {

TEST(ProxyWin32Test, EveryProxyTheTableAcceptsOpensAWinHttpSession) {
  for (const testing::ProxyTextCase& c : testing::kProxyTextCases) {
    ProxyServer proxy;
    if (!ParseProxyUrl(c.text, &proxy)) continue;
    const std::wstring host_port = Utf8ToWide(proxy.HostPort());
    HINTERNET winhttp = WinHttpOpen(L"Application", WINHTTP_ACCESS_TYPE_NAMED_PROXY, host_port.c_str(),
                                    WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    EXPECT_NE(winhttp, nullptr) << c.text;
    if (winhttp != nullptr) WinHttpCloseHandle(winhttp);
  }
}

TEST(ProxyWin32Test, TheBypassListKeepsTheLinkOffTheProxyForTheHostsItNames) {
  struct Case {
    const wchar_t* list;
    const wchar_t* host;
    bool covered;
  };
  const Case cases[] = {
      {L"updates.corp", L"updates.corp", true},
      {L"UPDATES.corp", L"updates.CORP", true},
      {L"*.corp", L"updates.corp", true},
      {L"*.corp", L"updates.example", false},
      {L"10.*;192.168.*", L"192.168.1.9", true},
      {L"10.*", L"110.0.0.1", false},
      {L"<local>", L"updates", true},
      {L"<local>", L"updates.corp", false},
      {L"a.corp b.corp;;c.corp", L"c.corp", true},
      {L"", L"updates.corp", false},
      {L"*", L"anything.at.all", true},
      {L"up*.corp", L"updates.corp", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(BypassListCovers(c.list, c.host), c.covered) << c.list << L" " << c.host;
}

TEST(ProxyWin32Test, LoopbackServersKeepTheSessionsOwnSetting) {
  ProxyRoute route;
  ASSERT_EQ(FindProxyRoute(L"http://127.0.0.1:9910/", L"127.0.0.1", nullptr, &route), ProxyLookup::kFound);
  EXPECT_EQ(route.kind, ProxyRoute::Kind::kDefault);
  EXPECT_FALSE(SystemProxyFor("127.0.0.1", 9910).configured());
}

}  // namespace
}  // namespace qx::platform
