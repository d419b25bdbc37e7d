// The proxy tunnel's own protocol parts: reading a challenge, choosing one, and the Basic and
// Digest answers (the Digest one checked against RFC 2617's worked example), and the bound on
// reaching the proxy.
#include "link/proxy_tunnel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/env.h"

namespace qx {
namespace {

platform::ProxyServer Mufasa() {
  platform::ProxyServer proxy;
  proxy.host = "proxy.corp";
  proxy.port = 3128;
  proxy.user = "Mufasa";
  proxy.password = "Circle Of Life";
  return proxy;
}

TEST(ProxyChallengeTest, ParametersAreReadQuotedOrNotAndNamedWithoutRegardToCase) {
  const ProxyChallenge challenge = ParseProxyChallenge(
      R"(Digest realm="testrealm@host.com", qop="auth,auth-int", NONCE=dcd98b71, opaque="a\"b", stale=false)");
  EXPECT_EQ(challenge.scheme, "Digest");
  EXPECT_EQ(challenge.Param("realm"), "testrealm@host.com");
  EXPECT_EQ(challenge.Param("qop"), "auth,auth-int");
  EXPECT_EQ(challenge.Param("nonce"), "dcd98b71");
  EXPECT_EQ(challenge.Param("opaque"), "a\"b");
  EXPECT_EQ(challenge.Param("stale"), "false");
  EXPECT_EQ(challenge.Param("missing"), "");
  EXPECT_EQ(ParseProxyChallenge("NTLM").scheme, "NTLM");
  EXPECT_TRUE(ParseProxyChallenge("Negotiate abc==").params.empty());
  EXPECT_EQ(ParseProxyChallenge(R"(Basic realm="unterminated)").Param("realm"), "unterminated");
}

TEST(ProxyChallengeTest, DigestIsPreferredToBasicAndOtherSchemesAreNotAnswered) {
  const std::vector<ProxyChallenge> both = {ParseProxyChallenge("Basic realm=\"x\""),
                                            ParseProxyChallenge("NTLM"),
                                            ParseProxyChallenge("Digest realm=\"x\", nonce=\"n\"")};
  ASSERT_NE(PreferredChallenge(both), nullptr);
  EXPECT_EQ(PreferredChallenge(both)->scheme, "Digest");
  const std::vector<ProxyChallenge> basic = {ParseProxyChallenge("basic realm=\"x\"")};
  EXPECT_EQ(PreferredChallenge(basic)->scheme, "basic");
  EXPECT_EQ(PreferredChallenge({ParseProxyChallenge("NTLM"), ParseProxyChallenge("Negotiate")}), nullptr);
}

TEST(ProxyAuthorizationTest, BasicAndDigestAnswersAreTheStandardOnes) {
  EXPECT_EQ(ProxyAuthorization(ParseProxyChallenge("Basic realm=\"x\""), Mufasa(), "CONNECT", "h:1", "c"),
            "Basic TXVmYXNhOkNpcmNsZSBPZiBMaWZl");
  const ProxyChallenge rfc = ParseProxyChallenge(
      R"(Digest realm="testrealm@host.com", qop="auth,auth-int", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", )"
      R"(opaque="5ccc069c403ebaf9f0171e9517f40e41")");
  const std::string answer = ProxyAuthorization(rfc, Mufasa(), "GET", "/dir/index.html", "0a4f113b");
  EXPECT_NE(answer.find("response=\"6629fae49393a05397450978507c4ef1\""), std::string::npos) << answer;
  for (const char* part :
       {"Digest username=\"Mufasa\"", "realm=\"testrealm@host.com\"", "uri=\"/dir/index.html\"", "qop=auth",
        "nc=00000001", "cnonce=\"0a4f113b\"", "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""}) {
    EXPECT_NE(answer.find(part), std::string::npos) << part << " in " << answer;
  }
  EXPECT_EQ(answer.find("Circle"), std::string::npos) << "Digest never sends the password";
}

TEST(ProxyAuthorizationTest, DigestChallengesItCannotAnswerGiveNothing) {
  for (const char* challenge : {R"(Digest realm="r")", R"(Digest realm="r", nonce="n", algorithm=SHA-256)",
                                R"(Digest realm="r", nonce="n", qop="auth-int")", "NTLM", "Negotiate"}) {
    EXPECT_EQ(ProxyAuthorization(ParseProxyChallenge(challenge), Mufasa(), "CONNECT", "h:1", "c"), "")
        << challenge;
  }
  EXPECT_NE(ProxyAuthorization(
                ParseProxyChallenge(R"(Digest realm="r", nonce="n", algorithm=MD5-sess, qop="auth")"),
                Mufasa(), "CONNECT", "h:1", "c"),
            "");
}

// A proxy whose handshake never completes (a firewall dropping the packets) is given
// kTunnelConnectMillis, not an unbounded blocking connect.
class SilentProxyEnv : public platform::EnvWrapper {
 public:
  SilentProxyEnv() : EnvWrapper(platform::DefaultEnv()) {}
  bool ResolveIPv4(const std::string&, std::string* dotted_ipv4) override {
    *dotted_ipv4 = "127.0.0.1";
    return true;
  }
  bool ConnectIPv4(platform::SocketHandle, const std::string&, uint16_t) override {
    ADD_FAILURE() << "the proxy was connected to without a time-out";
    return false;
  }
  platform::ConnectOutcome ConnectIPv4Within(platform::SocketHandle, const std::string&, uint16_t,
                                             uint32_t timeout_millis) override {
    given_millis = timeout_millis;
    return platform::ConnectOutcome::kTimedOut;
  }
  uint32_t given_millis = 0;
};

TEST(ProxyTunnelTest, ReachingTheProxyIsBoundedAndItsFailureSaysHow) {
  SilentProxyEnv env;
  ProxyTunnel tunnel;
  const platform::Status status = OpenProxyTunnel(env, Mufasa(), "updates.example", 7000, &tunnel);
  EXPECT_EQ(status.code(), platform::Status::Code::kConnect);
  EXPECT_EQ(env.given_millis, kTunnelConnectMillis);
  EXPECT_NE(status.message().find("proxy.corp:3128 cannot be reached (connect time-out)"), std::string::npos)
      << status.message();
  EXPECT_EQ(tunnel.socket, platform::kNoSocket);
}

}  // namespace
}  // namespace qx
