// The probation and rollback of a release with real hosts and real files, on every build (under
// wine64 for Windows): the run's own steps load the settings with update.state and start the
// host the way Update.exe does, twice, in an installation where 2.6.0 has just replaced
// 2.5.9999 (kept as "prev"). Two crashes in a row restore 2.5.9999, which runs at once; a normal
// exit with code 1 or a crash after the window never does.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "package/executable_rollback.h"
#include "run/run.h"
#include "run/updater_steps.h"
#include "state/updater_state.h"
#include "support/fault_fs.h"
#include "support/temp_dir.h"

namespace qx {
namespace {

using qx::testing::ReadBytes;
using qx::testing::ReadText;
using qx::testing::TempDir;
using qx::testing::WriteText;

std::string SampleHost(const std::string& version) {
  const std::filesystem::path bin(QX_BIN_DIR);
  const std::filesystem::path windows = bin / ("sample-host-" + version + ".exe");
  return (std::filesystem::exists(windows) ? windows : bin / ("sample-host-" + version)).string();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // the host's text mode on Windows
    lines.push_back(line);
  }
  return lines;
}

// The machine with a file service of the test's own, and without the pause after the host's
// start (the host's running time is still measured on the machine's clock).
class StoppableEnv : public platform::EnvWrapper {
 public:
  explicit StoppableEnv(platform::FileSystem& files) : EnvWrapper(platform::DefaultEnv()), files_(files) {}
  platform::FileSystem& Files() override { return files_; }
  void SleepMillis(uint32_t) override {}

 private:
  platform::FileSystem& files_;
};

class RollbackStepsTest : public ::testing::Test {
 protected:
  // 2.6.0 just installed over 2.5.9999: its probation begins, config.cfg is yet to be written
  // (the floor of update.state gives the record its version).
  void Install(const std::string& crash) {
    std::filesystem::copy_file(SampleHost("2.6.0"), dir_.File("Quarrytone.exe"));
    std::filesystem::copy_file(SampleHost("2.5.9999"), dir_.File("prev"));
    WriteText(dir_.File("host-crash-2.6.0"), crash);
    UpdaterState state;
    state.hasFloor = true;
    state.floor = {2, 6, 0};
    state.probation = {true, {2, 6, 0}, {2, 5, 9999}, 3, 0};
    qx::testing::WriteBytes(dir_.File("update.state"), EncodeUpdaterState(state));
  }

  // One start as Update.exe makes it after its verdict: settings loaded, the host started. With
  // `stop` the file service stops at that write after the settings were loaded, as a killed
  // process would; the number of those writes is returned.
  int Start(uint32_t windowSeconds, int stop = 0) {
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    int writes = 0;
    {
      DeploymentSettings settings = DefaultDeploymentSettings();
      settings.keyText = "27182818";
      settings.crashWindowSeconds = windowSeconds;
      testing::FaultInjectingFileSystem files(platform::DefaultFileSystem());
      StoppableEnv env(files);
      qx::Run run;
      RealUpdaterSteps steps(env, settings, run);
      EXPECT_EQ(steps.LoadSettings(), LoadOutcome::kGoOn);
      const int before = files.operations();
      if (stop > 0) files.StopAt(before + stop);
      steps.LaunchHostApplication();
      writes = files.operations() - before;
    }
    std::filesystem::current_path(previous);
    return writes;
  }

  UpdaterState State() {
    UpdaterState state;
    EXPECT_TRUE(ReadUpdaterState(*platform::DefaultFileSystem(), dir_.File("update.state"), &state).ok());
    return state;
  }

  TempDir dir_;
};

TEST_F(RollbackStepsTest, TwoCrashesAtStartRestoreThePreviousHostAtOnce) {
  for (const char* way : {"segv", "fastfail"}) {
    SCOPED_TRACE(way);
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
      std::filesystem::remove_all(entry);
    Install(way);
    Start(10);
    EXPECT_EQ(Lines(ReadText(dir_.File("host-runs.log"))), std::vector<std::string>{"2.6.0"});
    EXPECT_EQ(ReadBytes(dir_.File("Quarrytone.exe")), ReadBytes(SampleHost("2.6.0")));
    Start(10);
    EXPECT_EQ(Lines(ReadText(dir_.File("host-runs.log"))),
              (std::vector<std::string>{"2.6.0", "2.6.0", "2.5.9999"}));
    EXPECT_EQ(ReadBytes(dir_.File("Quarrytone.exe")), ReadBytes(SampleHost("2.5.9999")));
    EXPECT_EQ(ReadBytes(dir_.File(kCrashedExecutableName)), ReadBytes(SampleHost("2.6.0")));
    const UpdaterState state = State();
    EXPECT_EQ(state.floor, (Version{2, 5, 9999}));
    EXPECT_TRUE(IsRefused(state, {2, 6, 0}));
    EXPECT_FALSE(state.probation.active);
    const std::string log = ReadText(dir_.File("update.log"));
    EXPECT_NE(log.find("crash 2 in a row"), std::string::npos) << log;
    EXPECT_NE(log.find("step=rollback outcome=ok"), std::string::npos) << log;
  }
}

TEST_F(RollbackStepsTest, AnExitWithCodeOneOrACrashAfterTheWindowIsNeverRolledBack) {
  struct Case {
    const char* crash;
    uint32_t window;
    const char* logged;
  };
  for (const Case& c :
       {Case{"exit1", 10, "ended by exit code 1"}, Case{"segv 1500", 1, "outcome=late-crash"}}) {
    SCOPED_TRACE(c.crash);
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
      std::filesystem::remove_all(entry);
    Install(c.crash);
    for (int start = 0; start < 3; ++start) Start(c.window);
    EXPECT_EQ(Lines(ReadText(dir_.File("host-runs.log"))),
              (std::vector<std::string>{"2.6.0", "2.6.0", "2.6.0"}));
    EXPECT_EQ(ReadBytes(dir_.File("Quarrytone.exe")), ReadBytes(SampleHost("2.6.0")));
    EXPECT_FALSE(std::filesystem::exists(dir_.File(kCrashedExecutableName)));
    EXPECT_FALSE(State().probation.active) << "probation ends with its last watched start";
    const std::string log = ReadText(dir_.File("update.log"));
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(log.find("step=rollback"), std::string::npos) << log;
  }
}

// The second crash's start stopped at each write in turn (the count of the crash, the note of
// the rollback, the copy kept aside, the restored executable, config.cfg, update.state): the host
// executable is one whole release at every stop, and the next start ends with 2.5.9999
// restored, recorded and running, and 2.6.0 refused and kept aside.
TEST_F(RollbackStepsTest, AStopAtAnyWriteOfTheRollbackLeavesAWholeHost) {
  const std::vector<uint8_t> old_host = ReadBytes(SampleHost("2.5.9999"));
  const std::vector<uint8_t> new_host = ReadBytes(SampleHost("2.6.0"));
  auto after_first_crash = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
      std::filesystem::remove_all(entry);
    Install("segv");
    Start(10);
  };
  after_first_crash();
  const int writes = Start(10);
  ASSERT_EQ(ReadBytes(dir_.File("Quarrytone.exe")), old_host);
  ASSERT_GT(writes, 10);
  for (int stop = 1; stop <= writes; ++stop) {
    SCOPED_TRACE("stopped at write " + std::to_string(stop) + " of " + std::to_string(writes));
    after_first_crash();
    Start(10, stop);
    const std::vector<uint8_t> host = ReadBytes(dir_.File("Quarrytone.exe"));
    ASSERT_TRUE(host == old_host || host == new_host) << "the host executable is partial";
    Start(10);
    EXPECT_EQ(ReadBytes(dir_.File("Quarrytone.exe")), old_host);
    EXPECT_EQ(ReadBytes(dir_.File(kCrashedExecutableName)), new_host);
    EXPECT_EQ(Lines(ReadText(dir_.File("host-runs.log"))).back(), "2.5.9999");
    const UpdaterState state = State();
    EXPECT_EQ(state.floor, (Version{2, 5, 9999}));
    EXPECT_TRUE(IsRefused(state, {2, 6, 0}));
    EXPECT_EQ(state.swap.kind, PendingSwap::Kind::kNone);
  }
}

}  // namespace
}  // namespace qx
