// A release that crashes at start, met by whole runs of Update.exe against qxserver and qxstore:
// the second crash in a row within probation restores the previous version in the same start,
// that version is refused from then on and a newer one installs; a normal exit with any code, a
// crash after the window or rollback switched off change nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "support/update_scenario.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using qx::testing::BinPath;
using qx::testing::ReadBytes;
using qx::testing::ReadText;
using qx::testing::RecordedVersion;
using qx::testing::UpdateScenario;
using qx::testing::WriteText;

constexpr int32_t kEnglish = 1033;
constexpr const char* kNewKey = "qx/2/6.0.BIN";
constexpr const char* kNewerKey = "qx/2/6.1.BIN";

// Installed at 2.5.9999, offered 2.6.0, whose host crashes as `way` says.
class RollbackRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s.InstallHost("2.5.9999");
    s.MakeSigningKey();
    ASSERT_FALSE(s.public_key().empty());
    PublishVersion("2.6.0", kNewKey);
    s.WriteRecord(2, 5, 9999, kEnglish);
    s.StartStore();
    s.StartUpdateServer("2.6.0", package_size_);
  }

  void PublishVersion(const std::string& version, const std::string& key) {
    const std::string package = s.Pack(version);
    const std::string signature = s.Sign(package, key);
    s.Publish(UpdateScenario::kBucketHk, key, package);
    s.Publish(UpdateScenario::kBucketHk, key + ".sig", signature);
    package_size_ = ReadBytes(package).size();
  }
  void CrashVersion(const std::string& version, const std::string& way) {
    WriteText(s.Install("host-crash-" + version), way);
  }
  // A new update server offering `version` (its log starts afresh, so its port is the one read).
  void OfferNow(const std::string& version) {
    std::filesystem::remove(s.Work("qxserver.log"));
    s.StartUpdateServer(version, package_size_);
    s.WriteUpdateIni(ini_);
  }
  int32_t Recorded() {
    RecordedVersion v = s.ReadVersion();
    return v.major * 1000000 + v.minor * 10000 + v.build;
  }
  bool HostIs(const std::string& version) {
    return s.SameFile(s.Install("Quarrytone.exe"), BinPath("sample-host-" + version));
  }
  // Requests for the package object the store has answered so far.
  size_t PackageRequests(const std::string& key) {
    const std::string log = ReadText(s.Work("qxstore.log"));
    size_t count = 0;
    for (size_t at = log.find("/" + key + " "); at != std::string::npos;
         at = log.find("/" + key + " ", at + 1)) {
      ++count;
    }
    return count;
  }
  std::string Log() { return ReadText(s.Install("update.log")); }

  UpdateScenario s;
  size_t package_size_ = 0;
  std::string ini_;
};

TEST_F(RollbackRunTest, AReleaseThatCrashesTwiceAtStartIsTakenBackInTheSameStart) {
  struct Way {
    const char* way;
    const char* logged;
  };
  for (const Way& w : {Way{"segv", "signal 11 (SIGSEGV)"}, Way{"abort", "signal 6 (SIGABRT)"}}) {
    SCOPED_TRACE(w.way);
    for (const char* leftover :
         {"Quarrytone.exe.crashed", "prev", "update.state", "host-runs.log", "update.log"})
      std::filesystem::remove(s.Install(leftover));
    s.InstallHost("2.5.9999");
    s.WriteRecord(2, 5, 9999, kEnglish);
    CrashVersion("2.6.0", w.way);
    s.WriteUpdateIni();

    ASSERT_EQ(s.RunUpdater(), 0);
    EXPECT_TRUE(HostIs("2.6.0"));
    EXPECT_EQ(s.HostRuns(), std::vector<std::string>{"2.6.0"});
    EXPECT_EQ(Recorded(), 2060000) << "one crash is not yet the release's fault";

    ASSERT_EQ(s.RunUpdater(), 0);
    EXPECT_EQ(s.HostRuns(), (std::vector<std::string>{"2.6.0", "2.6.0", "2.5.9999"}))
        << "the restored host starts at once";
    EXPECT_TRUE(HostIs("2.5.9999"));
    EXPECT_TRUE(s.SameFile(s.Install("Quarrytone.exe.crashed"), BinPath("sample-host-2.6.0")));
    EXPECT_EQ(Recorded(), 2059999);
    EXPECT_TRUE(s.HostBytesKept());
    const std::string log = Log();
    EXPECT_NE(log.find(std::string("2.6.0 ended by ") + w.logged), std::string::npos) << log;
    EXPECT_NE(log.find("step=rollback outcome=ok"), std::string::npos) << log;
  }
}

TEST_F(RollbackRunTest, TheRefusedVersionIsNotInstalledAgainButANewerOneIs) {
  CrashVersion("2.6.0", "segv");
  s.WriteUpdateIni();
  ASSERT_EQ(s.RunUpdater(), 0);
  ASSERT_EQ(s.RunUpdater(), 0);
  ASSERT_TRUE(HostIs("2.5.9999"));
  const size_t fetched = PackageRequests(kNewKey);

  // config.cfg says 2.5.9999 and 2.6.0 is offered: no update, nothing fetched.
  ASSERT_EQ(s.RunUpdater(), 0);
  EXPECT_TRUE(HostIs("2.5.9999"));
  EXPECT_EQ(s.HostRuns().back(), "2.5.9999");
  EXPECT_EQ(PackageRequests(kNewKey), fetched);
  const std::string log = Log();
  const size_t refusal = log.find("step=verdict outcome=refused");
  EXPECT_NE(refusal, std::string::npos) << log;
  EXPECT_EQ(log.find("step=verdict outcome=refused", refusal + 1), std::string::npos) << "said once: " << log;

  PublishVersion("2.6.1", kNewerKey);
  OfferNow("2.6.1");
  ASSERT_EQ(s.RunUpdater(), 0);
  EXPECT_TRUE(HostIs("2.6.1"));
  EXPECT_EQ(s.HostRuns().back(), "2.6.1");
  EXPECT_EQ(Recorded(), 2060001);
  EXPECT_FALSE(std::filesystem::exists(s.Install("Quarrytone.exe.crashed")))
      << "a successful update drops the crashed executable";
}

TEST_F(RollbackRunTest, ANormalExitALateCrashOrRollbackSwitchedOffChangeNothing) {
  struct Case {
    const char* what;
    const char* way;
    const char* ini;
    const char* logged;
  };
  const Case cases[] = {
      {"exit code 1", "exit1", "", "2.6.0 ended by exit code 1"},
      {"a crash after the window", "segv 1500", "[run]\ncrash_window_s = 1\n", "outcome=late-crash"},
      {"rollback off", "segv", "[run]\nrollback = off\n", "rollback is off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* leftover : {"prev", "update.state", "host-runs.log", "update.log"})
      std::filesystem::remove(s.Install(leftover));
    s.InstallHost("2.5.9999");
    s.WriteRecord(2, 5, 9999, kEnglish);
    CrashVersion("2.6.0", c.way);
    s.WriteUpdateIni(c.ini);
    for (int run = 0; run < 3; ++run) ASSERT_EQ(s.RunUpdater(), 0);
    EXPECT_TRUE(HostIs("2.6.0"));
    EXPECT_EQ(s.HostRuns(), (std::vector<std::string>{"2.6.0", "2.6.0", "2.6.0"}));
    EXPECT_EQ(Recorded(), 2060000);
    EXPECT_FALSE(std::filesystem::exists(s.Install("Quarrytone.exe.crashed")));
    EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    EXPECT_EQ(Log().find("step=rollback"), std::string::npos) << Log();
  }
}

// The updater killed at moments that sweep the run of the second crash, the rollback and the
// restored host: the host executable is always one whole release, and the next start ends with
// the previous version restored and recorded.
TEST_F(RollbackRunTest, KillingTheUpdaterDuringARollbackLeavesAWholeHost) {
  CrashVersion("2.6.0", "segv");
  s.WriteUpdateIni();
  ASSERT_EQ(s.RunUpdater(), 0);
  ASSERT_TRUE(HostIs("2.6.0"));
  const std::string saved = s.Work("after-first-crash");
  std::filesystem::create_directories(saved);
  const std::vector<std::string> kept = {"Quarrytone.exe", "prev", "config.cfg", "update.state"};
  for (const std::string& name : kept) std::filesystem::copy_file(s.Install(name), saved + "/" + name);
  auto restore = [&] {
    for (const std::string& name : kept)
      std::filesystem::copy_file(saved + "/" + name, s.Install(name),
                                 std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove(s.Install("Quarrytone.exe.crashed"));
  };
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(s.RunUpdater(), 0);
  ASSERT_TRUE(HostIs("2.5.9999"));
  const auto whole_run =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  const std::vector<uint8_t> old_host = ReadBytes(BinPath("sample-host-2.5.9999"));
  const std::vector<uint8_t> new_host = ReadBytes(BinPath("sample-host-2.6.0"));
  constexpr int kRuns = 12;
  for (int run = 0; run < kRuns; ++run) {
    const auto kill_after = whole_run * run / kRuns;
    SCOPED_TRACE("kill after " + std::to_string(kill_after.count()) + " ms");
    restore();
    std::unique_ptr<qx::testing::Child> updater = s.StartUpdater();
    std::this_thread::sleep_for(kill_after);
    updater->Kill();
    const std::vector<uint8_t> host = ReadBytes(s.Install("Quarrytone.exe"));
    EXPECT_TRUE(host == old_host || host == new_host) << "the host executable is partial";
    const int32_t recorded = Recorded();
    EXPECT_TRUE(recorded == 2059999 || recorded == 2060000) << recorded;
    // The next start finishes what the stopped one began, or rolls back itself.
    ASSERT_EQ(s.RunUpdater(), 0);
    EXPECT_TRUE(HostIs("2.5.9999"));
    EXPECT_EQ(Recorded(), 2059999);
    EXPECT_EQ(s.HostRuns().back(), "2.5.9999");
    EXPECT_TRUE(s.SameFile(s.Install("Quarrytone.exe.crashed"), BinPath("sample-host-2.6.0")));
  }
}

}  // namespace
}  // namespace qx
