// The storage requests, the address pages and the update server's link through a real squid on
// loopback that asks for Basic or Digest credentials. The servers have names only squid
// resolves, so no request reaches them except through the proxy.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/proxy_tunnel.h"
#include "link/session.h"
#include "link/wire.h"
#include "loopback.h"
#include "platform/http_client.h"
#include "platform/web_page.h"
#include "settings/deployment_settings.h"
#include "support/squid_proxy.h"
#include "support/temp_dir.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using testing::Fd;
using testing::LoopbackListener;
using testing::SquidProxy;

constexpr const char* kServerName = "updates.internal";
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "p@ss w0rd;#1";
constexpr const char* kEncodedPassword = "p%40ss%20w0rd%3B%231";

// Answers every HTTP request on its port with a fixed 200 and "ok".
class OkServer {
 public:
  OkServer() {
    listener_.Listen();
    thread_ = std::thread([this] {
      while (!stop_) {
        Fd peer = listener_.Accept(100ms);
        if (!peer) continue;
        std::string head;
        char byte = 0;
        while (head.find("\r\n\r\n") == std::string::npos && testing::ReadExactly(peer.get(), &byte, 1))
          head += byte;
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        testing::WriteAll(peer.get(), answer.data(), answer.size());
      }
    });
  }
  ~OkServer() {
    stop_ = true;
    thread_.join();
  }
  std::string Url(const std::string& path) const {
    return "http://" + std::string(kServerName) + ":" + std::to_string(listener_.port()) + path;
  }

 private:
  LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The proxy as update.ini names it.
platform::ProxyServer ProxyOfIni(const std::string& ini) {
  DeploymentSettings settings = DefaultDeploymentSettings();
  ApplyDeploymentIni(ini, &settings);
  EXPECT_TRUE(settings.problems.empty());
  return ConfiguredProxy(settings);
}

std::string PageText(const std::string& url, const platform::ProxyServer& proxy) {
  std::unique_ptr<platform::WebPage> page = platform::OpenWebPage(url, proxy);
  if (page == nullptr) return "<no page>";
  char buffer[16];
  return std::string(buffer, page->Read(buffer, sizeof buffer));
}

class ProxyLinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(platform::InitializeHttpClient()); }
  static void TearDownTestSuite() { platform::TeardownHttpClient(); }

  bool StartSquid(SquidProxy::Auth auth) {
    return squid_.Start(folder_.path(), auth, kUser, kPassword, {kServerName});
  }

  testing::TempDir folder_;
  SquidProxy squid_;
  OkServer server_;
};

TEST_F(ProxyLinkTest, BasicAndDigestLetTheRightCredentialsThroughAndNameTheProxyForTheWrongOnes) {
  struct Credentials {
    const char* name;
    std::string ini;  // the [network] keys
    bool right;
  };
  const std::vector<Credentials> credentials = {
      {"in the URL", std::string("proxy = http://") + kUser + ":" + kEncodedPassword + "@", true},
      {"as keys",
       std::string("proxy_user = ") + kUser + "\nproxy_password = \"" + kPassword + "\"\nproxy = http://",
       true},
      {"wrong password", std::string("proxy = http://") + kUser + ":wrong@", false},
      {"none", "proxy = http://", false},
  };
  for (SquidProxy::Auth auth : {SquidProxy::Auth::kBasic, SquidProxy::Auth::kDigest}) {
    const std::string scheme = auth == SquidProxy::Auth::kBasic ? "Basic" : "Digest";
    SquidProxy squid;
    testing::TempDir folder;
    ASSERT_TRUE(squid.Start(folder.path(), auth, kUser, kPassword, {kServerName})) << scheme;
    for (const Credentials& c : credentials) {
      SCOPED_TRACE(scheme + ", credentials " + c.name);
      platform::HttpTransferLimits limits;
      limits.proxy = ProxyOfIni("[network]\n" + c.ini + squid.HostPort() + "\n");
      ASSERT_TRUE(limits.proxy.configured());
      platform::HttpRequest request;
      request.url = server_.Url("/qx/2/6.0.BIN");
      const platform::HttpResponse response = platform::PerformHttpRequest(request, limits);
      ProxyTunnel tunnel;
      const platform::Status tunnelled =
          OpenProxyTunnel(platform::DefaultEnv(), limits.proxy, kServerName, 9910, &tunnel);
      if (c.right) {
        EXPECT_EQ(response.outcome.code(), platform::Status::Code::kOk) << response.outcome.message();
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(PageText(server_.Url("/ip"), limits.proxy), "ok");
        // squid reaches nothing on 9910, but the CONNECT got past the authentication to try.
        EXPECT_EQ(tunnelled.code(), platform::Status::Code::kRefused) << tunnelled.message();
        EXPECT_FALSE(tunnel.authRefused);
        continue;
      }
      EXPECT_EQ(response.outcome.code(), platform::Status::Code::kProxyRefused);
      EXPECT_EQ(response.status, 0) << "a 407 is not the server's answer";
      const std::string& text = response.outcome.message();
      EXPECT_NE(text.find("proxy " + squid.HostPort()), std::string::npos) << text;
      EXPECT_NE(text.find(scheme), std::string::npos) << text;
      EXPECT_EQ(PageText(server_.Url("/ip"), limits.proxy), "<no page>");
      EXPECT_EQ(tunnelled.code(), platform::Status::Code::kProxyRefused) << tunnelled.message();
      EXPECT_TRUE(tunnel.authRefused);
      EXPECT_NE(tunnelled.message().find(scheme), std::string::npos) << tunnelled.message();
      for (const std::string& said : {text, tunnelled.message()}) {
        EXPECT_EQ(said.find("p@ss"), std::string::npos) << said;
        EXPECT_EQ(said.find("wrong"), std::string::npos) << said;
      }
    }
  }
}

TEST_F(ProxyLinkTest, LibcurlAnswersAnNtlmProxyForTheStorageAndThePagesWhileTheTunnelNamesIt) {
  ASSERT_TRUE(StartSquid(SquidProxy::Auth::kNtlm));
  platform::HttpTransferLimits limits;
  limits.proxy = ProxyOfIni("[network]\nproxy = http://CORP%5Calice:" + std::string(kEncodedPassword) + "@" +
                            squid_.HostPort() + "\n");
  platform::HttpRequest request;
  request.url = server_.Url("/qx/2/6.0.BIN");
  const platform::HttpResponse response = platform::PerformHttpRequest(request, limits);
  EXPECT_EQ(response.status, 200) << response.outcome.message();
  EXPECT_EQ(PageText(server_.Url("/ip"), limits.proxy), "ok");
  // The link's own tunnel speaks Basic and Digest only.
  ProxyTunnel tunnel;
  const platform::Status tunnelled =
      OpenProxyTunnel(platform::DefaultEnv(), limits.proxy, kServerName, 9910, &tunnel);
  EXPECT_EQ(tunnelled.code(), platform::Status::Code::kProxyRefused);
  EXPECT_NE(tunnelled.message().find("it offers NTLM"), std::string::npos) << tunnelled.message();
}

TEST_F(ProxyLinkTest, TheEnvironmentsProxyCredentialsServeTheStorageAndTheLink) {
  for (SquidProxy::Auth auth : {SquidProxy::Auth::kBasic, SquidProxy::Auth::kDigest}) {
    SquidProxy squid;
    testing::TempDir folder;
    ASSERT_TRUE(squid.Start(folder.path(), auth, kUser, kPassword, {kServerName}));
    const std::string url = std::string("http://") + kUser + ":" + kEncodedPassword + "@" + squid.HostPort();
    ::setenv("http_proxy", url.c_str(), 1);
    ::setenv("https_proxy", url.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    platform::HttpRequest request;
    request.url = server_.Url("/qx/2/6.0.BIN");
    const platform::HttpResponse response =
        platform::PerformHttpRequest(request, platform::HttpTransferLimits{});
    EXPECT_EQ(response.status, 200) << response.outcome.message();
    const platform::ProxyServer system = platform::SystemProxyFor(kServerName, 9910);
    EXPECT_EQ(system.HostPort(), squid.HostPort());
    ProxyTunnel tunnel;
    const platform::Status tunnelled =
        OpenProxyTunnel(platform::DefaultEnv(), system, kServerName, 9910, &tunnel);
    EXPECT_FALSE(tunnel.authRefused) << tunnelled.message();
    ::unsetenv("http_proxy");
    ::unsetenv("https_proxy");
  }
}

// A scripted update server: takes the Hello and answers with an offer.
class OfferingServer {
 public:
  OfferingServer() { listener_.Listen(); }
  uint16_t port() const { return listener_.port(); }
  // Waits for the connection (through the tunnel) and its Hello, then sends the offer.
  bool ServeOneOffer() {
    peer_ = listener_.Accept(15s);
    if (!peer_) return false;
    if (testing::ReadBytes(peer_.get(), kHelloSize).size() != kHelloSize) return false;
    const auto offer = EncodeVersionOffer({2, 6, 0, 2500});
    return testing::WriteAll(peer_.get(), offer.data(), offer.size());
  }

 private:
  LoopbackListener listener_;
  Fd peer_;
};

class DecisionSink : public VerdictSink {
 public:
  void Announce(const OfferVerdict&) override {}
  void Publish(const OfferVerdict& verdict) override {
    std::lock_guard<std::mutex> hold(lock_);
    published_ = verdict;
  }
  std::optional<OfferVerdict> published() {
    std::lock_guard<std::mutex> hold(lock_);
    return published_;
  }

 private:
  std::mutex lock_;
  std::optional<OfferVerdict> published_;
};

// The notes the session gives for the log, in order.
struct LinkNotes {
  std::mutex lock;
  std::vector<std::string> lines;
  std::string All() {
    std::lock_guard<std::mutex> hold(lock);
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
  }
};

TEST_F(ProxyLinkTest, TheSessionTunnelsThroughTheProxyWhenTheServerCannotBeReachedDirectly) {
  ASSERT_TRUE(StartSquid(SquidProxy::Auth::kDigest));
  OfferingServer server;
  auto sink = std::make_shared<DecisionSink>();
  auto notes = std::make_shared<LinkNotes>();
  SessionConfig config;
  config.host = kServerName;  // no name this machine resolves
  config.port = server.port();
  config.retryMillis = 100;
  config.announceMillis = 10;
  config.recorded = Version{2, 5, 9999};
  config.language = 1033;
  config.verdicts = sink;
  config.proxy = ProxyOfIni(std::string("[network]\nproxy = http://") + kUser + ":" + kEncodedPassword + "@" +
                            squid_.HostPort() + "\n");
  config.onLinkNote = [notes](const std::string& outcome, const std::string& detail) {
    std::lock_guard<std::mutex> hold(notes->lock);
    notes->lines.push_back(outcome + ": " + detail);
  };
  std::shared_ptr<SessionLink> link = StartSessionThread(platform::DefaultEnv(), config);
  ASSERT_TRUE(server.ServeOneOffer()) << notes->All();
  ASSERT_TRUE(testing::WaitFor([&] { return sink->published().has_value(); }, 10s));
  EXPECT_TRUE(sink->published()->update);
  const std::string said = notes->All();
  EXPECT_NE(said.find("through proxy: to updates.internal:" + std::to_string(server.port()) + " through " +
                      squid_.HostPort() + " (authentication: Digest)"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("p@ss"), std::string::npos) << said;
}

TEST_F(ProxyLinkTest, ARefusedProxyIsNamedOnceAndNotAskedAgain) {
  ASSERT_TRUE(StartSquid(SquidProxy::Auth::kBasic));
  auto notes = std::make_shared<LinkNotes>();
  std::atomic<int> attempts{0};
  SessionConfig config;
  config.host = kServerName;
  config.port = 9910;
  config.retryMillis = 50;
  config.proxy = ProxyOfIni("[network]\nproxy = http://alice:wrong@" + squid_.HostPort() + "\n");
  config.onConnectAttempt = [&attempts](bool) { ++attempts; };
  config.onLinkNote = [notes](const std::string& outcome, const std::string& detail) {
    std::lock_guard<std::mutex> hold(notes->lock);
    notes->lines.push_back(outcome + ": " + detail);
  };
  std::shared_ptr<SessionLink> link = StartSessionThread(platform::DefaultEnv(), config);
  ASSERT_TRUE(testing::WaitFor([&] { return attempts.load() >= 10; }, 10s));
  const std::string said = notes->All();
  EXPECT_EQ(said, "proxy failed: proxy " + squid_.HostPort() +
                      " refused the configured credentials (407; it offers Basic)\n");
  // The first CONNECT without credentials, the second with them, and no more.
  const std::string log = squid_.AccessLog();
  size_t connects = 0;
  for (size_t at = log.find("CONNECT"); at != std::string::npos; at = log.find("CONNECT", at + 1)) ++connects;
  EXPECT_EQ(connects, 2u) << log;
}

}  // namespace
}  // namespace qx
