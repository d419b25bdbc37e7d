// What update.state does for whole runs of Update.exe against qxserver and qxstore: a damaged
// config.cfg is not walked back to an older signed release, a swap that a stopped run left is
// finished without a download, and a package whose signature failed is not fetched at every
// start.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/crypto.h"
#include "run/run.h"
#include "run/updater_steps.h"
#include "state/updater_state.h"
#include "support/fault_fs.h"
#include "support/update_scenario.h"

namespace qx {
namespace {

using qx::testing::BinPath;
using qx::testing::ReadBytes;
using qx::testing::ReadText;
using qx::testing::RecordedVersion;
using qx::testing::UpdateScenario;

constexpr int32_t kEnglish = 1033;

class StateRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s.MakeSigningKey();
    ASSERT_FALSE(s.public_key().empty());
    s.StartStore();
  }

  // Publishes the sample host at `version` under `key`, its bytes changed when `tamper`.
  size_t PublishVersion(const std::string& version, const std::string& key, bool tamper = false) {
    const std::string package = s.Pack(version);
    const std::string signature = s.Sign(package, key);
    std::vector<uint8_t> bytes = ReadBytes(package);
    if (tamper) {
      bytes[bytes.size() / 2] ^= 0x40;
      qx::testing::WriteBytes(s.Work("tampered.BIN"), bytes);
      s.Publish(UpdateScenario::kBucketHk, key, s.Work("tampered.BIN"));
    } else {
      s.Publish(UpdateScenario::kBucketHk, key, package);
    }
    s.Publish(UpdateScenario::kBucketHk, key + ".sig", signature);
    return bytes.size();
  }
  void Offer(const std::string& version, size_t size) {
    std::filesystem::remove(s.Work("qxserver.log"));
    s.StartUpdateServer(version, size);
    s.WriteUpdateIni();
  }
  int32_t Recorded() {
    RecordedVersion v = s.ReadVersion();
    return v.major * 1000000 + v.minor * 10000 + v.build;
  }
  bool HostIs(const std::string& version) {
    return s.SameFile(s.Install("Quarrytone.exe"), BinPath("sample-host-" + version));
  }
  // The GETs of `key` the store has answered so far.
  size_t Gets(const std::string& key) {
    const std::string log = ReadText(s.Work("qxstore.log"));
    const std::string request = "\"GET /" + std::string(UpdateScenario::kBucketHk) + "/" + key + " ";
    size_t count = 0;
    for (size_t at = log.find(request); at != std::string::npos; at = log.find(request, at + 1)) ++count;
    return count;
  }
  std::string Log() { return ReadText(s.Install("update.log")); }

  UpdateScenario s;
};

// An update server (unauthenticated) offers an older signed release to a machine where 2.6.0
// was found recorded. config.cfg one byte short reads as damaged and gives the default record
// (0.00.0000), which takes 2.6.0 again; a record of its own below 2.6.0 (an older release put
// back by the host's installer) is kept as it is. Either way the older release is not installed.
TEST_F(StateRunTest, AnOlderReleaseIsNotInstalledWhateverTheRecordSays) {
  const size_t older = PublishVersion("2.5.9999", "qx/2/5.9999.BIN");
  struct Case {
    const char* what;
    bool damaged;
    int32_t recorded_after;
  };
  for (const Case& c :
       {Case{"config.cfg one byte short", true, 2060000}, Case{"a whole record of 2.5.0", false, 2050000}}) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"update.state", "update.log", "host-runs.log"})
      std::filesystem::remove(s.Install(name));
    s.InstallHost("2.6.0");
    s.WriteRecord(2, 6, 0, kEnglish);
    Offer("2.6.0", 1000);
    ASSERT_EQ(s.RunUpdater(), 0);
    ASSERT_EQ(s.HostRuns().back(), "2.6.0");

    if (c.damaged) {
      std::vector<uint8_t> config = ReadBytes(s.Install("config.cfg"));
      config.pop_back();
      qx::testing::WriteBytes(s.Install("config.cfg"), config);
    } else {
      s.WriteRecord(2, 5, 0, kEnglish);
    }
    Offer("2.5.9999", older);
    ASSERT_EQ(s.RunUpdater(), 0);
    EXPECT_TRUE(HostIs("2.6.0"));
    EXPECT_EQ(s.HostRuns().back(), "2.6.0");
    EXPECT_EQ(Recorded(), c.recorded_after);
    EXPECT_EQ(Gets("qx/2/5.9999.BIN"), 0u);
    EXPECT_NE(Log().find("step=settings outcome=floor"), std::string::npos) << Log();
    EXPECT_EQ(Log().find("step=verdict outcome=refused") != std::string::npos, !c.damaged) << Log();
  }
}

// A run stopped between the swap and saving config.cfg leaves the new executable in place, the
// old record, and the note of the swap in update.state (as written here, byte for byte what the
// run writes before it swaps). The next start records the new version without any download;
// when the note's swap had not happened the update runs as usual.
TEST_F(StateRunTest, ASwapLeftByAStoppedRunIsFinishedWithoutADownload) {
  const size_t size = PublishVersion("2.6.0", "qx/2/6.0.BIN");
  Offer("2.6.0", size);
  for (bool swapped : {true, false}) {
    SCOPED_TRACE(swapped ? "swapped" : "not swapped");
    std::filesystem::remove(s.Install("update.log"));
    std::filesystem::remove(s.Install("host-runs.log"));
    s.InstallHost(swapped ? "2.6.0" : "2.5.9999");
    if (swapped) {
      std::filesystem::copy_file(BinPath("sample-host-2.5.9999"), s.Install("prev"),
                                 std::filesystem::copy_options::overwrite_existing);
    }
    s.WriteRecord(2, 5, 9999, kEnglish);
    UpdaterState state;
    state.hasFloor = true;
    state.floor = {2, 5, 9999};
    state.swap.kind = PendingSwap::Kind::kInstall;
    state.swap.from = {2, 5, 9999};
    state.swap.to = {2, 6, 0};
    state.swap.hostKnown = true;
    const std::vector<uint8_t> old_host = ReadBytes(BinPath("sample-host-2.5.9999"));
    state.swap.hostBefore = platform::Sha256(old_host.data(), old_host.size());
    qx::testing::WriteBytes(s.Install("update.state"), EncodeUpdaterState(state));
    const size_t gets = Gets("qx/2/6.0.BIN");

    ASSERT_EQ(s.RunUpdater(), 0);
    EXPECT_TRUE(HostIs("2.6.0"));
    EXPECT_EQ(s.HostRuns(), std::vector<std::string>{"2.6.0"});
    EXPECT_EQ(Recorded(), 2060000);
    EXPECT_TRUE(s.HostBytesKept());
    EXPECT_EQ(Gets("qx/2/6.0.BIN"), gets + (swapped ? 0 : 1)) << ReadText(s.Work("qxstore.log"));
    EXPECT_NE(Log().find(swapped ? "step=swap outcome=finished" : "step=swap outcome=not-done"),
              std::string::npos)
        << Log();
    UpdaterState after;
    ASSERT_TRUE(ReadUpdaterState(*platform::DefaultFileSystem(), s.Install("update.state"), &after).ok());
    EXPECT_EQ(after.swap.kind, PendingSwap::Kind::kNone);
    EXPECT_EQ(after.floor, (Version{2, 6, 0}));
  }
}

// A package whose signature fails is fetched once; the next two starts ask only whether it
// changed (a HEAD, no body). Once the publisher replaces it, it is fetched and installed.
TEST_F(StateRunTest, ASignatureFailureIsFetchedOnceAcrossThreeStarts) {
  s.InstallHost("2.5.9999");
  s.WriteRecord(2, 5, 9999, kEnglish);
  const size_t size = PublishVersion("2.6.0", "qx/2/6.0.BIN", /*tamper=*/true);
  Offer("2.6.0", size);
  for (int start = 0; start < 3; ++start) {
    ASSERT_EQ(s.RunUpdater(), 0);
    EXPECT_TRUE(HostIs("2.5.9999"));
  }
  EXPECT_EQ(Gets("qx/2/6.0.BIN"), 1u) << ReadText(s.Work("qxstore.log"));
  EXPECT_EQ(s.HostRuns(), (std::vector<std::string>{"2.5.9999", "2.5.9999", "2.5.9999"}));
  const std::string log = Log();
  EXPECT_NE(log.find("outcome=remembered"), std::string::npos) << log;
  EXPECT_NE(log.find("nor its signature changed: not fetched again"), std::string::npos) << log;

  PublishVersion("2.6.0", "qx/2/6.0.BIN");
  ASSERT_EQ(s.RunUpdater(), 0);
  EXPECT_EQ(Gets("qx/2/6.0.BIN"), 2u);
  EXPECT_TRUE(HostIs("2.6.0"));
  EXPECT_EQ(Recorded(), 2060000);
}

// The machine's services with the files of a test's own.
class FilesEnv : public platform::EnvWrapper {
 public:
  FilesEnv(platform::Env& target, platform::FileSystem& files) : EnvWrapper(target), files_(files) {}
  platform::FileSystem& Files() override { return files_; }

 private:
  platform::FileSystem& files_;
};

// Update.exe's own steps fetch 2.6.0 and install it over a file service that stops, as a killed
// process would, at each write of the installation in turn (the new executable, "prev", the
// note of the swap, config.cfg, update.state). The host executable is always one whole release,
// and the next start records 2.6.0 exactly when the new executable is in place, before any
// offer is asked for: a stop between the swap and saving config.cfg costs no download.
TEST_F(StateRunTest, AStopAtAnyWriteOfTheInstallationIsFinishedByTheNextStart) {
  const size_t size = PublishVersion("2.6.0", "qx/2/6.0.BIN");
  s.WriteUpdateIni();
  const DeploymentSettings settings =
      LoadDeploymentSettings(*platform::DefaultFileSystem(), s.Install("update.ini"));
  const std::vector<uint8_t> old_host = ReadBytes(BinPath("sample-host-2.5.9999"));
  const std::vector<uint8_t> new_host = ReadBytes(BinPath("sample-host-2.6.0"));
  ASSERT_TRUE(InitializeStorageClient());
  auto fresh_installation = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(s.Install(""))) {
      const std::string name = entry.path().filename().string();
      if (name != "Update.exe" && name != "update.ini") std::filesystem::remove_all(entry);
    }
    s.InstallHost("2.5.9999");
    s.WriteRecord(2, 5, 9999, kEnglish);
  };
  const std::filesystem::path previous_folder = std::filesystem::current_path();
  std::filesystem::current_path(s.Install(""));
  // Fetches as a run does, then installs and saves with the file service stopping at the
  // installation's write `stop` (0: never); gives the number of writes the installation made.
  auto install = [&](int stop) {
    testing::FaultInjectingFileSystem files(platform::DefaultFileSystem());
    FilesEnv env(platform::DefaultEnv(), files);
    qx::Run run;
    RealUpdaterSteps steps(env, settings, run);
    EXPECT_EQ(steps.LoadSettings(), LoadOutcome::kGoOn);
    run.state.offer.version = {2, 6, 0};
    run.state.offer.key = "qx/2/6.0.BIN";
    run.state.offer.announcedBytes = static_cast<float>(size);
    platform::CancelSignal never;
    EXPECT_TRUE(steps.FetchPackage(never).ok());
    const int before = files.operations();
    if (stop > 0) files.StopAt(before + stop);
    steps.InstallPackage(never);
    steps.SaveSettings();
    return files.operations() - before;
  };
  fresh_installation();
  const int writes = install(0);
  ASSERT_EQ(ReadBytes(s.Install("Quarrytone.exe")), new_host);
  ASSERT_GT(writes, 10);
  int finished = 0;
  for (int stop = 1; stop <= writes; ++stop) {
    SCOPED_TRACE("stopped at write " + std::to_string(stop) + " of " + std::to_string(writes));
    fresh_installation();
    install(stop);
    const std::vector<uint8_t> host = ReadBytes(s.Install("Quarrytone.exe"));
    ASSERT_TRUE(host == old_host || host == new_host) << "the host executable is partial";
    if (host == new_host && Recorded() == 2059999) ++finished;
    // The next start, on the real file service.
    qx::Run run;
    RealUpdaterSteps next(platform::DefaultEnv(), settings, run);
    ASSERT_EQ(next.LoadSettings(), LoadOutcome::kGoOn);
    EXPECT_EQ(Recorded(), host == new_host ? 2060000 : 2059999);
    EXPECT_TRUE(s.HostBytesKept());
    UpdaterState state;
    ASSERT_TRUE(ReadUpdaterState(*platform::DefaultFileSystem(), s.Install("update.state"), &state).ok());
    EXPECT_EQ(state.swap.kind, PendingSwap::Kind::kNone);
    EXPECT_EQ(state.probation.active, host == new_host) << "the new version's probation begins";
  }
  std::filesystem::current_path(previous_folder);
  EXPECT_GT(finished, 0) << "no stop fell between the swap and saving config.cfg";
  TeardownStorageClient();
}

}  // namespace
}  // namespace qx
