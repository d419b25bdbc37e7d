// Whole runs of Update.exe against qxserver and qxstore on loopback where the release carries a
// new updater: what ends up under Update.exe, what the next start runs, and what is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "package/signature.h"
#include "platform/signing.h"
#include "support/update_scenario.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using qx::testing::BinPath;
using qx::testing::ReadBytes;
using qx::testing::ReadText;
using qx::testing::UpdateScenario;
using qx::testing::WriteBytes;
using qx::testing::WriteText;

constexpr int32_t kEnglish = 1033;
constexpr const char* kObjectKey = "qx/2/6.0.BIN";
constexpr const char* kUpdaterKey = "qx/2/6.0.BIN.updater";

// An installation at 2.5.9999 offered 2.6.0, whose package is signed and published; each test
// publishes an updater of its own beside it.
class UpdaterUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s.MakeSigningKey();
    ASSERT_FALSE(s.public_key().empty());
    const std::string package = s.Pack("2.6.0");
    s.Publish(UpdateScenario::kBucketHk, kObjectKey, package);
    s.Publish(UpdateScenario::kBucketHk, std::string(kObjectKey) + ".sig", s.Sign(package, kObjectKey));
    s.StartStore();
    s.StartUpdateServer("2.6.0", ReadBytes(package).size());
    original_ = ReadBytes(BinPath("Update.exe"));
    // The same program with bytes after its end: another build that still runs.
    variant_ = original_;
    const std::string tail = "\nqx updater variant for the tests\n";
    variant_.insert(variant_.end(), tail.begin(), tail.end());
    WriteBytes(s.Work("variant-Update.exe"), variant_);
    FreshInstallation();
  }

  void FreshInstallation() {
    s.InstallHost("2.5.9999");
    std::filesystem::remove(s.Install("prev"));
    std::filesystem::remove(s.Install("Update.exe.old"));
    std::filesystem::remove(s.Install("update.log"));
    std::filesystem::remove(s.Install("host-runs.log"));
    WriteBytes(s.Install("Update.exe"), original_);
    std::filesystem::permissions(s.Install("Update.exe"), std::filesystem::perms::owner_all |
                                                              std::filesystem::perms::group_read |
                                                              std::filesystem::perms::group_exec);
    s.WriteRecord(2, 5, 9999, kEnglish);
    s.WriteUpdateIni();
  }

  // The signature of `file` for `signedKey` with the scenario's signing key, as a file.
  std::string SignatureOf(const std::string& file, const std::string& signedKey) {
    const std::vector<uint8_t> bytes = ReadBytes(file);
    const std::vector<uint8_t> message = SignedPackageMessage(signedKey, bytes.data(), bytes.size());
    platform::EcdsaP256Signature signature{};
    EXPECT_TRUE(
        platform::SignEcdsaP256(s.Work("signing.pem"), message.data(), message.size(), &signature).ok());
    const std::string path = s.Work("signature-" + std::to_string(++signed_));
    WriteBytes(path, std::vector<uint8_t>(signature.begin(), signature.end()));
    return path;
  }

  // Publishes `file` as the release's updater with a signature made for `signedKey`.
  void PublishUpdater(const std::string& file, const std::string& signedKey = kUpdaterKey) {
    s.Publish(UpdateScenario::kBucketHk, kUpdaterKey, file);
    s.Publish(UpdateScenario::kBucketHk, std::string(kUpdaterKey) + ".sig", SignatureOf(file, signedKey));
  }

  std::string Log() const { return ReadText(s.Install("update.log")); }

  // The builds that the start lines of update.log name, in order.
  std::vector<std::string> StartedBuilds() const {
    std::vector<std::string> builds;
    const std::string log = Log();
    const std::regex start("start.*updater.*build ([0-9a-f]{12})");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), start); it != std::sregex_iterator(); ++it) {
      builds.push_back((*it)[1]);
    }
    return builds;
  }

  std::vector<std::string> LeftoverTemporaryFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(s.Install(""))) {
      const std::string name = entry.path().filename().string();
      if (name.find(".tmp") != std::string::npos || name.find(".updater") != std::string::npos) {
        names.push_back(name);
      }
    }
    return names;
  }

  UpdateScenario s;
  std::vector<uint8_t> original_;
  std::vector<uint8_t> variant_;
  int signed_ = 0;
};

TEST_F(UpdaterUpdateTest, AReleaseWithANewUpdaterReplacesUpdateExeAndTheNextStartRunsIt) {
  PublishUpdater(s.Work("variant-Update.exe"));
  ASSERT_EQ(s.RunUpdater(), 0);
  EXPECT_TRUE(s.SameFile(s.Install("Quarrytone.exe"), BinPath("sample-host-2.6.0")));
  EXPECT_EQ(ReadBytes(s.Install("Update.exe")), variant_);
  EXPECT_EQ(ReadBytes(s.Install("Update.exe.old")), original_);
  EXPECT_TRUE((std::filesystem::status(s.Install("Update.exe")).permissions() &
               std::filesystem::perms::owner_exec) != std::filesystem::perms::none);
  EXPECT_TRUE(LeftoverTemporaryFiles().empty());
  const std::string first = Log();
  EXPECT_NE(first.find("passed its self-check"), std::string::npos) << first;
  std::smatch replaced;
  ASSERT_TRUE(std::regex_search(first, replaced, std::regex("build ([0-9a-f]{12}) -> ([0-9a-f]{12})")))
      << first;
  EXPECT_NE(replaced[1], replaced[2]);

  // The next start is the new build; it completes its run and removes the old one.
  ASSERT_EQ(s.RunUpdater(), 0);
  const std::vector<std::string> builds = StartedBuilds();
  ASSERT_EQ(builds.size(), 2u) << Log();
  EXPECT_EQ(builds[0], replaced[1]);
  EXPECT_EQ(builds[1], replaced[2]);
  EXPECT_FALSE(std::filesystem::exists(s.Install("Update.exe.old")));
  EXPECT_EQ(ReadBytes(s.Install("Update.exe")), variant_);
  EXPECT_EQ(s.HostRuns(), (std::vector<std::string>{"2.6.0", "2.6.0"}));
}

TEST_F(UpdaterUpdateTest, ReleasesWithoutAnUpdaterOrWithThisOneChangeNothing) {
  // No updater object at all: a 404 for its signature and nothing more.
  ASSERT_EQ(s.RunUpdater(), 0);
  EXPECT_NE(Log().find("carries no updater"), std::string::npos) << Log();
  EXPECT_EQ(ReadBytes(s.Install("Update.exe")), original_);
  EXPECT_FALSE(std::filesystem::exists(s.Install("Update.exe.old")));

  FreshInstallation();
  PublishUpdater(BinPath("Update.exe"));
  ASSERT_EQ(s.RunUpdater(), 0);
  EXPECT_NE(Log().find("is this one"), std::string::npos) << Log();
  EXPECT_EQ(ReadBytes(s.Install("Update.exe")), original_);
  EXPECT_FALSE(std::filesystem::exists(s.Install("Update.exe.old")));
  EXPECT_TRUE(LeftoverTemporaryFiles().empty());
}

// Each is refused after the host's update is installed, and the old updater stays as it was.
TEST_F(UpdaterUpdateTest, AnUpdaterThatIsNotSignedForThisReleaseOrFailsItsSelfCheckIsRefused) {
  WriteText(s.Work("exits-1"), "#!/bin/sh\nexit 1\n");
  std::filesystem::permissions(s.Work("exits-1"), std::filesystem::perms::owner_all);
  struct Case {
    const char* what;
    std::string published;
    std::string signedAs;
    std::string signedFile;
    const char* logged;
  };
  const Case cases[] = {
      {"a bad signature", s.Work("variant-Update.exe"), kUpdaterKey, BinPath("Update.exe"),
       "signature does not verify"},
      {"a self-check that fails", s.Work("exits-1"), kUpdaterKey, s.Work("exits-1"), "failed its self-check"},
      {"signed for another release", s.Work("variant-Update.exe"), "qx/2/5.0.BIN.updater",
       s.Work("variant-Update.exe"), "signature does not verify"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshInstallation();
    s.Publish(UpdateScenario::kBucketHk, kUpdaterKey, c.published);
    s.Publish(UpdateScenario::kBucketHk, std::string(kUpdaterKey) + ".sig",
              SignatureOf(c.signedFile, c.signedAs));
    ASSERT_EQ(s.RunUpdater(), 0);
    EXPECT_TRUE(s.SameFile(s.Install("Quarrytone.exe"), BinPath("sample-host-2.6.0")));
    EXPECT_EQ(ReadBytes(s.Install("Update.exe")), original_);
    EXPECT_FALSE(std::filesystem::exists(s.Install("Update.exe.old")));
    EXPECT_TRUE(LeftoverTemporaryFiles().empty());
    EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    EXPECT_NE(Log().find("step=updater outcome=refused"), std::string::npos) << Log();
  }
}

// The self-check reads the installation and writes nothing, leaves the folder lock to whoever
// holds it, and fails on a settings file it cannot read; any other argument is ignored.
TEST_F(UpdaterUpdateTest, TheSelfCheckWritesNothingAndTakesNoLock) {
  auto self_check = [&] {
    qx::testing::Child child(s.Install("Update.exe"), {"--self-check"}, qx::testing::Headless(s.Install("")));
    return child.WaitFor(30s).value_or(-1);
  };
  const std::vector<uint8_t> settings = ReadBytes(s.Install("config.cfg"));
  const std::vector<uint8_t> deployment = ReadBytes(s.Install("update.ini"));
  // The running updater's lock on the folder, held here.
  const int folder = ::open(s.Install("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(::flock(folder, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(self_check(), 0);
  const int again = ::open(s.Install("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_NE(::flock(again, LOCK_EX | LOCK_NB), 0) << "the lock is still held here";
  ::close(again);
  EXPECT_EQ(ReadBytes(s.Install("config.cfg")), settings);
  EXPECT_EQ(ReadBytes(s.Install("update.ini")), deployment);
  EXPECT_FALSE(std::filesystem::exists(s.Install("update.log")));
  EXPECT_FALSE(std::filesystem::exists(s.Install("host-runs.log")));

  WriteText(s.Install("config.cfg"), "not a settings file");
  EXPECT_EQ(self_check(), 3);
  EXPECT_EQ(ReadText(s.Install("config.cfg")), "not a settings file");
  EXPECT_FALSE(std::filesystem::exists(s.Install("config.cfg.bad")));
  ::close(folder);

  // Another argument: an ordinary run.
  s.WriteRecord(2, 5, 9999, kEnglish);
  qx::testing::Child other(s.Install("Update.exe"), {"--other"}, qx::testing::Headless(s.Install("")));
  EXPECT_EQ(other.WaitFor(90s).value_or(-1), 0);
  EXPECT_EQ(s.HostRuns(), std::vector<std::string>{"2.6.0"});
}

// Killed at any moment of a run that replaces the updater: Update.exe is the old or the new
// program, whole, and a start from it runs the host.
TEST_F(UpdaterUpdateTest, KillingARunThatReplacesTheUpdaterLeavesARunnableUpdateExe) {
  PublishUpdater(s.Work("variant-Update.exe"));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(s.RunUpdater(), 0);
  const auto whole_run =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_EQ(ReadBytes(s.Install("Update.exe")), variant_);
  constexpr int kRuns = 10;
  int replaced = 0;
  for (int run = 0; run < kRuns; ++run) {
    // The updater's step ends the run: the kills crowd in its second half, up to its end.
    const auto kill_after = whole_run * (kRuns + run) / (2 * kRuns - 1);
    SCOPED_TRACE("kill after " + std::to_string(kill_after.count()) + " ms");
    FreshInstallation();
    std::unique_ptr<qx::testing::Child> updater = s.StartUpdater();
    std::this_thread::sleep_for(kill_after);
    updater->Kill();
    const std::vector<uint8_t> now = ReadBytes(s.Install("Update.exe"));
    ASSERT_TRUE(now == original_ || now == variant_) << now.size() << " bytes under Update.exe";
    if (now == variant_) ++replaced;
    // The start after it runs the host and leaves a whole updater.
    std::filesystem::remove(s.Install("host-runs.log"));
    ASSERT_EQ(s.RunUpdater(), 0);
    EXPECT_EQ(s.HostRuns(), std::vector<std::string>{"2.6.0"});
    const std::vector<uint8_t> after = ReadBytes(s.Install("Update.exe"));
    EXPECT_TRUE(after == original_ || after == variant_);
    EXPECT_TRUE(LeftoverTemporaryFiles().empty() || after == original_);
  }
  EXPECT_GT(replaced, 0) << "no run got as far as the swap";
}

}  // namespace
}  // namespace qx
