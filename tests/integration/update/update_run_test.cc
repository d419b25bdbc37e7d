// Whole runs of Update.exe against qxserver and qxstore on loopback, as a user meets them:
// the exit code, what is on disk afterwards, and which host application ran.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "support/update_scenario.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using qx::testing::BinPath;
using qx::testing::ReadBytes;
using qx::testing::RecordedVersion;
using qx::testing::UpdateScenario;

// Runs the updater against a store and an update server on loopback, then judges the run by its
// exit code, the files left in the installation folder and the list of host versions that ran. The
// fixture prepares an installed 2.5.9999 and a signed 2.6.0 package but neither publishes the
// package nor writes a version record, so a test arranges those before it starts the updater.
// Tests that loop over cases either build a scenario for each case or reset the shared one,
// because files left by one run would change what the next one shows.
constexpr int32_t kChinese = 2052;
constexpr int32_t kEnglish = 1033;
// The store files 2.6.0 with the major version as a folder and the rest as the name, while the
// downloaded copy in the installation folder is called 2.6.0.BIN. The same key is passed to Sign
// and to Publish, so the two must stay equal.
constexpr const char* kObjectKey = "qx/2/6.0.BIN";

// An installation at 2.5.9999 with version 2.6.0 signed and published for it.
class UpdateRunTest : public ::testing::Test {
 protected:
  // The key has to exist before Sign is called. The fatal assertion here keeps the test body from
  // running without a key, where later failures would point at the wrong cause.
  void SetUp() override {
    s.InstallHost("2.5.9999");
    s.MakeSigningKey();
    ASSERT_FALSE(s.public_key().empty());
    package = s.Pack("2.6.0");
    signature = s.Sign(package, kObjectKey);
    package_size = ReadBytes(package).size();
  }

  // Uploads the package file as it stands at the moment of the call, so a test that alters the
  // package must rewrite the file and renew the signature first.
  void Publish(const std::string& bucket) {
    s.Publish(bucket, kObjectKey, package);
    s.Publish(bucket, std::string(kObjectKey) + ".sig", signature);
  }

  // Also requires that no downloaded 2.6.0.BIN is left behind. The run list is compared whole, so
  // a host that ran twice fails as well as one that never ran.
  void ExpectOldHostKept() {
    EXPECT_TRUE(s.SameFile(s.Install("Quarrytone.exe"), BinPath("sample-host-2.5.9999")));
    EXPECT_EQ(s.HostRuns(), std::vector<std::string>{"2.5.9999"});
    EXPECT_FALSE(std::filesystem::exists(s.Install("2.6.0.BIN")));
  }
  void ExpectVersion(int32_t major, int32_t minor, int32_t build) {
    RecordedVersion v = s.ReadVersion();
    EXPECT_EQ(v.major, major);
    EXPECT_EQ(v.minor, minor);
    EXPECT_EQ(v.build, build);
    EXPECT_TRUE(s.HostBytesKept()) << "the host application's own bytes changed";
  }

  UpdateScenario s;
  std::string package;
  std::string signature;
  // The size the update server announces in its offer; a test that changes the package's length
  // would have to announce the new one.
  size_t package_size = 0;
};

TEST_F(UpdateRunTest, AnOfferedNewVersionIsInstalledInEitherLanguage) {
  for (int32_t language : {kEnglish, kChinese}) {
    SCOPED_TRACE(language);
    UpdateScenario& run = s;
    run.InstallHost("2.5.9999");
    std::filesystem::remove(run.Install("prev"));
    std::filesystem::remove(run.Install("host-runs.log"));
    // A fresh installation: the updater's own record of what it installed goes too.
    std::filesystem::remove(run.Install("update.state"));
    Publish(language == kChinese ? UpdateScenario::kBucketCn : UpdateScenario::kBucketHk);
    run.WriteRecord(2, 5, 9999, language);
    if (!run.update_server()) {
      run.StartStore();
      run.StartUpdateServer("2.6.0", package_size);
    }
    run.WriteUpdateIni();
    EXPECT_EQ(run.RunUpdater(), 0);
    EXPECT_TRUE(run.SameFile(run.Install("Quarrytone.exe"), BinPath("sample-host-2.6.0")));
    EXPECT_TRUE(run.SameFile(run.Install("prev"), BinPath("sample-host-2.5.9999")));
    EXPECT_FALSE(std::filesystem::exists(run.Install("2.6.0.BIN")));
    EXPECT_EQ(run.HostRuns(), std::vector<std::string>{"2.6.0"});
    ExpectVersion(2, 6, 0);
    EXPECT_TRUE(std::filesystem::perms::owner_exec ==
                (std::filesystem::status(run.Install("Quarrytone.exe")).permissions() &
                 std::filesystem::perms::owner_exec));
  }
  // The processor clock, timed on its own thread once the window is open, is in every Hello.
  std::istringstream profiles(qx::testing::ReadText(s.Work("profiles.jsonl")));
  int hellos = 0;
  for (std::string line; std::getline(profiles, line); ++hellos) {
    std::smatch clock;
    ASSERT_TRUE(std::regex_search(line, clock, std::regex("\"cpuClockMHz\":([0-9]+)"))) << line;
#if defined(__x86_64__) || defined(__i386__)
    EXPECT_GT(std::stoul(clock[1]), 100u) << line;
#endif
  }
  EXPECT_EQ(hellos, 2);
}

TEST_F(UpdateRunTest, AnOfferNotAboveTheRecordedVersionChangesNothing) {
  // One offer equals the record, one has a lower build, and 1.100.0 has a higher minor number
  // under a lower major one. The last would pass if the parts were compared separately, but as one
  // number it is 1000000 + 100 * 10000 = 2000000, below 2059999.
  for (const char* offer : {"2.5.9999", "2.5.100", "1.100.0"}) {
    SCOPED_TRACE(offer);
    UpdateScenario run;
    run.InstallHost("2.5.9999");
    run.WriteRecord(2, 5, 9999, kEnglish);
    run.StartStore();
    run.StartUpdateServer(offer, 1000);
    run.WriteUpdateIni();
    EXPECT_EQ(run.RunUpdater(), 0);
    EXPECT_TRUE(run.SameFile(run.Install("Quarrytone.exe"), BinPath("sample-host-2.5.9999")));
    EXPECT_FALSE(std::filesystem::exists(run.Install("prev")));
    EXPECT_EQ(run.HostRuns(), std::vector<std::string>{"2.5.9999"});
    RecordedVersion v = run.ReadVersion();
    // Folds the version into one number for a single comparison: 2.5.9999 gives 2000000 + 50000 +
    // 9999 = 2059999, and 2.6.0 is the next number, 2060000. This keeps the order as long as the
    // build stays below 10000 and the minor below 100.
    EXPECT_EQ(v.major * 1000000 + v.minor * 10000 + v.build, 2059999);
  }
}

TEST_F(UpdateRunTest, AFailedFetchOrARejectedPackageLeavesTheInstallationAsItWas) {
  struct Case {
    const char* name;
    bool publish;
    bool tamper_package;
    bool wrong_secret;
  };
  const Case cases[] = {
      {"object missing (404)", false, false, false},
      {"wrong access key secret (403)", true, false, true},
      {"tampered package", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateScenario run;
    run.InstallHost("2.5.9999");
    run.MakeSigningKey();
    std::string pkg = run.Pack("2.6.0");
    std::string sig = run.Sign(pkg, kObjectKey);
    if (c.tamper_package) {
      std::vector<uint8_t> bytes = ReadBytes(pkg);
      bytes[bytes.size() / 2] ^= 0x40;
      qx::testing::WriteBytes(pkg, bytes);
    }
    if (c.publish) {
      run.Publish(UpdateScenario::kBucketHk, kObjectKey, pkg);
      run.Publish(UpdateScenario::kBucketHk, std::string(kObjectKey) + ".sig", sig);
    }
    run.WriteRecord(2, 5, 9999, kEnglish);
    run.StartStore();
    run.StartUpdateServer("2.6.0", ReadBytes(pkg).size());
    run.WriteUpdateIni("",
                       c.wrong_secret ? "not-the-secret-at-all-000000000" : UpdateScenario::kAccessKeySecret);
    EXPECT_EQ(run.RunUpdater(), 0);
    EXPECT_TRUE(run.SameFile(run.Install("Quarrytone.exe"), BinPath("sample-host-2.5.9999")));
    EXPECT_FALSE(std::filesystem::exists(run.Install("prev")));
    EXPECT_FALSE(std::filesystem::exists(run.Install("2.6.0.BIN")));
    EXPECT_EQ(run.HostRuns(), std::vector<std::string>{"2.5.9999"});
    RecordedVersion v = run.ReadVersion();
    EXPECT_EQ(v.major * 1000000 + v.minor * 10000 + v.build, 2059999) << "a failed update must be retried";
    if (c.tamper_package) {
      // Support staff can tell a wrong key from a wrong package: the key is named by its
      // fingerprint, and the object was fetched.
      const std::string log = qx::testing::ReadText(run.Install("update.log"));
      EXPECT_NE(log.find("the signature does not verify with the configured public key sha256:"),
                std::string::npos)
          << log;
      EXPECT_NE(log.find("the object was fetched whole, " + std::to_string(ReadBytes(pkg).size()) + " bytes"),
                std::string::npos)
          << log;
      EXPECT_EQ(log.find(run.public_key()), std::string::npos) << "the key itself is not shown";
    }
  }
}

// A package whose signature is good but whose coded block does not decode (a publisher's
// broken build): nothing is installed and the next run tries again.
TEST_F(UpdateRunTest, APackageThatDoesNotDecodeIsNotInstalled) {
  std::vector<uint8_t> bytes = ReadBytes(package);
  // Four leading bytes and the hundred overwritten below must lie inside the package.
  ASSERT_GT(bytes.size(), 4u + 100u);
  // The first four bytes are read as two little-endian 16-bit numbers. Equal numbers would mean a
  // block that is not coded, and overwriting its content would not make decoding fail.
  ASSERT_NE(bytes[0] | bytes[1] << 8, bytes[2] | bytes[3] << 8) << "the first block must be coded";
  // Ones in a coded stream read as long length prefixes and far positions.
  for (size_t i = 4; i < 4 + 100; ++i) bytes[i] = 0xFF;
  qx::testing::WriteBytes(package, bytes);
  // Signing again after the damage lets the package past the signature check, so it is the
  // decoding that has to stop the installation.
  signature = s.Sign(package, kObjectKey);
  Publish(UpdateScenario::kBucketHk);
  s.WriteRecord(2, 5, 9999, kEnglish);
  s.StartStore();
  s.StartUpdateServer("2.6.0", bytes.size());
  s.WriteUpdateIni();
  EXPECT_EQ(s.RunUpdater(), 0);
  ExpectOldHostKept();
  EXPECT_FALSE(std::filesystem::exists(s.Install("prev")));
  ExpectVersion(2, 5, 9999);
}

// The updater killed at any moment of a run leaves a whole host executable (old or new) and a
// config.cfg that decrypts to a whole record, and the next start completes the update. The kill times sweep a
// whole run, as long as one uninterrupted run takes on this machine now.
TEST_F(UpdateRunTest, KillingTheUpdaterAtAnyMomentLeavesWholeFiles) {
  Publish(UpdateScenario::kBucketHk);
  s.StartStore();
  s.StartUpdateServer("2.6.0", package_size);
  const std::vector<uint8_t> old_host = ReadBytes(BinPath("sample-host-2.5.9999"));
  const std::vector<uint8_t> new_host = ReadBytes(BinPath("sample-host-2.6.0"));
  auto fresh_installation = [&] {
    s.InstallHost("2.5.9999");
    std::filesystem::remove(s.Install("prev"));
    std::filesystem::remove(s.Install("update.state"));
    s.WriteRecord(2, 5, 9999, kEnglish);
    s.WriteUpdateIni();
  };
  fresh_installation();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(s.RunUpdater(), 0);
  ASSERT_EQ(ReadBytes(s.Install("Quarrytone.exe")), new_host);
  const auto whole_run =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  constexpr int kRuns = 24;
  int updated = 0;
  for (int run = 0; run < kRuns; ++run) {
    const auto kill_after = whole_run * run / kRuns;
    SCOPED_TRACE("kill after " + std::to_string(kill_after.count()) + " ms");
    fresh_installation();
    std::unique_ptr<qx::testing::Child> updater = s.StartUpdater();
    std::this_thread::sleep_for(kill_after);
    updater->Kill();
    std::vector<uint8_t> host = ReadBytes(s.Install("Quarrytone.exe"));
    EXPECT_TRUE(host == old_host || host == new_host);
    if (host == new_host) ++updated;
    if (std::filesystem::exists(s.Install("prev"))) {
      EXPECT_EQ(ReadBytes(s.Install("prev")), old_host);
    }
    RecordedVersion v = s.ReadVersion();
    int32_t version = v.major * 1000000 + v.minor * 10000 + v.build;
    EXPECT_TRUE(version == 2059999 || version == 2060000) << version;
    EXPECT_TRUE(s.HostBytesKept());
    // The next start finishes what the killed run began: the new executable in place and the old
    // one, never a second name of the new one, under prev. Every run killed inside its swap is
    // finished so, and a few of the others.
    const bool inside_swap =
        std::filesystem::exists(s.Install("prev.tmp")) || (host == new_host && version == 2059999);
    if (!inside_swap && run % 6 != 0) continue;
    ASSERT_EQ(s.RunUpdater(), 0);
    EXPECT_EQ(ReadBytes(s.Install("Quarrytone.exe")), new_host);
    EXPECT_EQ(ReadBytes(s.Install("prev")), old_host);
    EXPECT_FALSE(std::filesystem::exists(s.Install("prev.tmp")));
    ExpectVersion(2, 6, 0);
  }
  EXPECT_GT(updated, 0) << "no run got as far as the installation";
}

// The publisher makes a delta from the installed release with qxpack and uploads it beside the
// package: the run downloads only the delta and installs the new executable byte for byte.
TEST_F(UpdateRunTest, ADeltaBesideThePackageIsAllThatIsDownloaded) {
  Publish(UpdateScenario::kBucketHk);
  std::string output;
  const std::string delta = s.Work("2.6.0.from-2.5.9999.delta");
  ASSERT_EQ(s.RunTool("qxpack",
                      {"delta", "--from", BinPath("sample-host-2.5.9999"), "--to",
                       BinPath("sample-host-2.6.0"), "--object-key", kObjectKey, delta},
                      &output),
            0)
      << output;
  // The key is the last line the tool printed.
  std::istringstream lines(output);
  std::string delta_key;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(std::string(kObjectKey) + ".from-", 0) == 0) delta_key = line;
  }
  ASSERT_EQ(delta_key.size(), std::string(kObjectKey).size() + 6 + 64) << output;
  const std::string delta_signature = s.Sign(delta, delta_key);
  s.Publish(UpdateScenario::kBucketHk, delta_key, delta);
  s.Publish(UpdateScenario::kBucketHk, delta_key + ".sig", delta_signature);
  s.WriteRecord(2, 5, 9999, kEnglish);
  s.StartStore();
  s.StartUpdateServer("2.6.0", package_size);
  s.WriteUpdateIni();
  EXPECT_EQ(s.RunUpdater(), 0);
  EXPECT_TRUE(s.SameFile(s.Install("Quarrytone.exe"), BinPath("sample-host-2.6.0")));
  EXPECT_TRUE(s.SameFile(s.Install("prev"), BinPath("sample-host-2.5.9999")));
  EXPECT_EQ(s.HostRuns(), std::vector<std::string>{"2.6.0"});
  ExpectVersion(2, 6, 0);
  const std::string store_log = qx::testing::ReadText(s.Work("qxstore.log"));
  EXPECT_NE(store_log.find("/" + delta_key + " "), std::string::npos) << store_log;
  EXPECT_EQ(store_log.find("/" + std::string(kObjectKey) + " "), std::string::npos)
      << "the package was downloaded: " << store_log;
  EXPECT_FALSE(std::filesystem::exists(s.Install("2.6.0.BIN." + delta_key.substr(13))));
}

TEST_F(UpdateRunTest, AMissingHostExecutableEndsTheRunQuietly) {
  std::filesystem::remove(s.Install("Quarrytone.exe"));
  s.WriteRecord(2, 5, 9999, kEnglish);
  s.StartStore();
  // The offer equals the recorded version, so no installation can put the missing executable back.
  s.StartUpdateServer("2.5.9999", 1000);
  s.WriteUpdateIni();
  EXPECT_EQ(s.RunUpdater(), 0);
  EXPECT_TRUE(s.HostRuns().empty());
}

TEST_F(UpdateRunTest, TwoUpdatersStartedTogetherRunTheHostOnce) {
  Publish(UpdateScenario::kBucketHk);
  s.WriteRecord(2, 5, 9999, kEnglish);
  s.StartStore();
  s.StartUpdateServer("2.6.0", package_size);
  s.WriteUpdateIni();
  std::unique_ptr<qx::testing::Child> one = s.StartUpdater();
  std::unique_ptr<qx::testing::Child> two = s.StartUpdater();
  // WaitFor gives no value when the time runs out, and that does not equal 0, so a hung updater
  // fails here too.
  EXPECT_EQ(one->WaitFor(90s), 0);
  EXPECT_EQ(two->WaitFor(90s), 0);
  EXPECT_EQ(s.HostRuns(), std::vector<std::string>{"2.6.0"});
  // Must still be the original host and not the 2.6.0 executable that was put in place during
  // these runs.
  EXPECT_TRUE(s.SameFile(s.Install("prev"), BinPath("sample-host-2.5.9999")));
  ExpectVersion(2, 6, 0);
}

TEST_F(UpdateRunTest, WithoutConfigTheDefaultRecordTakesTheOffer) {
  // A new record is Chinese at 0.00.0000, so it fetches from the mainland bucket.
  Publish(UpdateScenario::kBucketCn);
  s.StartStore();
  s.StartUpdateServer("2.6.0", package_size);
  s.WriteUpdateIni();
  EXPECT_EQ(s.RunUpdater(), 0);
  EXPECT_EQ(s.HostRuns(), std::vector<std::string>{"2.6.0"});
  RecordedVersion v = s.ReadVersion();
  EXPECT_EQ(v.major, 2);
  EXPECT_EQ(v.minor, 6);
  EXPECT_EQ(v.build, 0);
  // The update raises the version in the new record but must leave its language alone.
  EXPECT_EQ(v.language, kChinese);
}

TEST_F(UpdateRunTest, ASettingsFileThatCannotBeUsedUpdatesNothingAndStillStartsTheHost) {
  // A read-only config.cfg (left alone even for an administrator), and a key text that is not
  // 8 digits (the installed version cannot be read): no download, the old host runs, the file
  // stays byte for byte, and update.log says why without showing the key text.
  struct Case {
    const char* what;
    bool readOnly;
    const char* extraIni;
    const char* logged;
  };
  const Case cases[] = {
      {"read-only config.cfg", true, "", "config.cfg cannot be opened for reading and writing"},
      {"key text of letters", false, "[settings_file]\nkey_text = 12ab56cd\n",
       "[settings_file] key_text is not 8 ASCII digits"},
  };
  Publish(UpdateScenario::kBucketHk);
  s.StartStore();
  s.StartUpdateServer("2.6.0", package_size);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(s.Install("update.log"));
    std::filesystem::remove(s.Install("host-runs.log"));
    std::filesystem::remove(s.Install("config.cfg"));
    s.WriteRecord(2, 5, 9999, kEnglish);
    if (c.readOnly) {
      std::filesystem::permissions(s.Install("config.cfg"),
                                   std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                       std::filesystem::perms::others_read,
                                   std::filesystem::perm_options::replace);
    }
    s.WriteUpdateIni(c.extraIni);
    const std::vector<uint8_t> config = ReadBytes(s.Install("config.cfg"));
    EXPECT_EQ(s.RunUpdater(), 0);
    ExpectOldHostKept();
    EXPECT_EQ(ReadBytes(s.Install("config.cfg")), config);
    const std::string log = qx::testing::ReadText(s.Install("update.log"));
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(log.find("12ab56cd"), std::string::npos) << log;
  }
}

TEST_F(UpdateRunTest, AnUpdateKeepsTheSettingsFileProtectionAndNamesBadValuesByKey) {
  Publish(UpdateScenario::kBucketHk);
  s.WriteRecord(2, 5, 9999, kEnglish);
  std::filesystem::permissions(s.Install("config.cfg"),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace);
  s.StartStore();
  s.StartUpdateServer("2.6.0", package_size);
  // Values as people write them, inline comments included, and a few that cannot be used.
  s.WriteUpdateIni(
      "[run]\nverdict_timeout_s = 30 ; half a minute\nforeground_download_s = soon\n"
      "[address_echo]\nurl0 = ftp://example.invalid/ip\n");
  EXPECT_EQ(s.RunUpdater(), 0);
  EXPECT_EQ(s.HostRuns(), std::vector<std::string>{"2.6.0"});
  ExpectVersion(2, 6, 0);
  EXPECT_EQ(std::filesystem::status(s.Install("config.cfg")).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string log = qx::testing::ReadText(s.Install("update.log"));
  EXPECT_NE(log.find("[run] foreground_download_s is not a number of seconds"), std::string::npos) << log;
  EXPECT_NE(log.find("[address_echo] url0 is not an http:// or https:// address"), std::string::npos) << log;
  EXPECT_EQ(log.find("verdict_timeout_s"), std::string::npos) << log;
  // Each transfer of the package is a line of its own.
  EXPECT_NE(log.find("step=\"fetch qx/2/6.0.BIN\" outcome=ok status=200"), std::string::npos) << log;
}

}  // namespace
}  // namespace qx
