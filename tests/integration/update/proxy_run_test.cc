// Whole runs of Update.exe whose only way out is an authenticating squid: the update server and
// the store have names only squid resolves, so the verdict comes through the session's CONNECT
// tunnel and the package through the proxy, and the password appears nowhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/squid_proxy.h"
#include "support/temp_dir.h"
#include "support/update_scenario.h"

namespace qx {
namespace {

using qx::testing::BinPath;
using qx::testing::ReadBytes;
using qx::testing::ReadText;
using qx::testing::SquidProxy;
using qx::testing::UpdateScenario;

constexpr const char* kObjectKey = "qx/2/6.0.BIN";
constexpr const char* kPassword = "Corp#Pass;42";
constexpr const char* kEncodedPassword = "Corp%23Pass%3B42";

class ProxyRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s.InstallHost("2.5.9999");
    s.MakeSigningKey();
    const std::string package = s.Pack("2.6.0");
    const std::string signature = s.Sign(package, kObjectKey);
    s.Publish(UpdateScenario::kBucketHk, kObjectKey, package);
    s.Publish(UpdateScenario::kBucketHk, std::string(kObjectKey) + ".sig", signature);
    s.WriteRecord(2, 5, 9999, 1033);
    s.StartStore();
    s.StartUpdateServer("2.6.0", ReadBytes(package).size());
  }

  // update.ini with the store (and unless `server_direct` the server) under names only squid
  // knows, and `network`.
  void WriteIni(const std::string& network, bool server_direct = false) {
    const std::string store = "store.internal:" + std::to_string(s.store_port());
    s.WriteUpdateIni(std::string(server_direct ? "" : "[server]\nhost = updates.internal\n") +
                     "[run]\nverdict_timeout_s = 3\n[storage]\nendpoint_cn = " + store +
                     "\nendpoint_hk = " + store + "\n[network]\n" + network);
  }

  bool StartSquid(SquidProxy::Auth auth) {
    return squid_.Start(
        folder_.path(), auth, "alice", kPassword,
        {"updates.internal", "store.internal", std::string(UpdateScenario::kBucketHk) + ".store.internal",
         std::string(UpdateScenario::kBucketCn) + ".store.internal"});
  }

  UpdateScenario s;
  testing::TempDir folder_;
  SquidProxy squid_;
};

TEST_F(ProxyRunTest, AUserBehindAnAuthenticatingProxyGetsTheUpdateAndThePasswordIsWrittenNowhere) {
  for (SquidProxy::Auth auth : {SquidProxy::Auth::kBasic, SquidProxy::Auth::kDigest}) {
    SCOPED_TRACE(auth == SquidProxy::Auth::kBasic ? "Basic" : "Digest");
    s.InstallHost("2.5.9999");
    std::filesystem::remove(s.Install("prev"));
    std::filesystem::remove(s.Install("update.log"));
    // A fresh installation: the updater's own record of what it installed goes too.
    std::filesystem::remove(s.Install("update.state"));
    s.WriteRecord(2, 5, 9999, 1033);
    SquidProxy squid;
    testing::TempDir folder;
    ASSERT_TRUE(squid.Start(
        folder.path(), auth, "alice", kPassword,
        {"updates.internal", "store.internal", std::string(UpdateScenario::kBucketHk) + ".store.internal",
         std::string(UpdateScenario::kBucketCn) + ".store.internal"}));
    WriteIni("proxy = http://alice:" + std::string(kEncodedPassword) + "@" + squid.HostPort() + "\n");
    EXPECT_EQ(s.RunUpdater(), 0);
    const std::string log = ReadText(s.Install("update.log"));
    EXPECT_TRUE(s.SameFile(s.Install("Quarrytone.exe"), BinPath("sample-host-2.6.0"))) << log;
    EXPECT_NE(log.find("through proxy"), std::string::npos) << log;
    EXPECT_NE(log.find(squid.HostPort() + " with credentials"), std::string::npos) << log;
    const std::string output = ReadText(s.Work("updater.log"));
    for (const std::string& said : {log, output, squid.AccessLog()}) {
      EXPECT_EQ(said.find("Corp"), std::string::npos) << said;
    }
  }
}

TEST_F(ProxyRunTest, WrongCredentialsKeepTheOldVersionAndNameTheProxyOnce) {
  ASSERT_TRUE(StartSquid(SquidProxy::Auth::kBasic));
  const std::string refusal =
      "proxy " + squid_.HostPort() + " refused the configured credentials (407; it offers Basic)";
  // The link refused (no verdict), or the link direct and the storage refused in both regions.
  for (bool server_direct : {false, true}) {
    SCOPED_TRACE(server_direct ? "storage refused" : "link refused");
    std::filesystem::remove(s.Install("update.log"));
    WriteIni("proxy = http://" + squid_.HostPort() + "\nproxy_user = alice\nproxy_password = wrong-one\n",
             server_direct);
    EXPECT_EQ(s.RunUpdater(), 0);
    EXPECT_TRUE(s.SameFile(s.Install("Quarrytone.exe"), BinPath("sample-host-2.5.9999")));
    const std::string log = ReadText(s.Install("update.log"));
    const size_t first = log.find(refusal);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(refusal, first + 1), std::string::npos) << "named once:\n" << log;
    EXPECT_EQ(log.find("wrong-one"), std::string::npos) << log;
    if (server_direct) {
      // Each object once per region, none asked again: what the proxy refused it refuses again.
      EXPECT_NE(log.find("step=update outcome=due"), std::string::npos) << log;
      EXPECT_EQ(log.find("outcome=retry"), std::string::npos) << log;
      EXPECT_NE(log.find("code=ProxyAuthenticationRequired"), std::string::npos) << log;
    }
  }
}

}  // namespace
}  // namespace qx
