// The run sequence with stand-ins for the other subsystems: the order of the steps, who waits
// for whom, and what each way out of the run leaves undone.
#include "run/run_sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "run/run_state.h"
#include "settings/settings_record.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

class FakeLock : public platform::InstanceLock {};

class FakeSteps : public UpdaterSteps {
 public:
  // What the stand-ins do.
  bool lock_free = true;
  LoadOutcome load_outcome = LoadOutcome::kGoOn;
  int32_t recorded_language = kLanguageChinese;
  int32_t verdict = kUpdateNotDue;  // kUpdateChecking: the server never answers
  bool user_closes_window = false;
  bool close_after_download_starts = false;
  bool hold_download = false;
  bool storage_fails = false;

  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }
  bool Happened(const std::string& event) {
    std::vector<std::string> events = Events();
    return std::find(events.begin(), events.end(), event) != events.end();
  }
  // Index of `event` in the record, or -1.
  int IndexOf(const std::string& event) {
    std::vector<std::string> events = Events();
    auto found = std::find(events.begin(), events.end(), event);
    return found == events.end() ? -1 : static_cast<int>(found - events.begin());
  }
  void ReleaseDownload() {
    std::lock_guard<std::mutex> hold(lock_);
    download_released_ = true;
    changed_.notify_all();
  }
  bool WaitFor(const std::string& event) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, 10s, [&] {
      return std::find(events_.begin(), events_.end(), event) != events_.end();
    });
  }

  std::unique_ptr<platform::InstanceLock> LockInstallation() override {
    Record("lock");
    return lock_free ? std::make_unique<FakeLock>() : nullptr;
  }
  void CollectMachineProfile() override { Record("profile"); }
  LoadOutcome LoadSettings() override {
    Record("load");
    TheSettingsRecord() = SettingsRecord{};
    TheSettingsRecord().setLanguage(recorded_language);
    return load_outcome;
  }
  void SetProfileLanguage(int32_t language) override { Record("language " + std::to_string(language)); }
  void OpenProgressWindow(int32_t language) override { Record("window " + std::to_string(language)); }
  void RunProgressLoop() override {
    Record("loop");
    RunState& state = TheRunState();
    int32_t idle = kWindowIdle;
    state.WindowState.compare_exchange_strong(idle, kWindowRunning);
    for (int frame = 0; frame < 10000; ++frame) {
      if (state.WindowState.load() == kWindowEnd) return;
      if (Happened("exit 1")) return;  // the real process would have ended here
      if (user_closes_window && (!close_after_download_starts || Happened("download"))) {
        Record("closed by user");
        state.WindowState.store(kWindowEnd);
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "the loop never ended";
  }
  void HideProgressWindow() override { Record("hide"); }
  void LaunchHostApplication() override { Record("host"); }

  bool InitializeStorageClient() override {
    Record("storage init");
    return !storage_fails;
  }
  void StartSession() override {
    Record("session");
    if (verdict != kUpdateChecking) TheRunState().UpdateState.store(verdict, std::memory_order_release);
  }
  void DownloadAndInstallPackage() override {
    Record("download");
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait_for(hold, 10s, [&] { return !hold_download || download_released_; });
    hold.unlock();
    Record("installed");
  }
  void TeardownStorageClient() override { Record("storage teardown"); }
  void SaveSettings() override { Record("save"); }
  void ExitProcess(int code) override { Record("exit " + std::to_string(code)); }
  void Sleep(uint32_t) override { std::this_thread::sleep_for(1ms); }

 private:
  void Record(const std::string& event) {
    std::lock_guard<std::mutex> hold(lock_);
    events_.push_back(event);
    changed_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  bool download_released_ = false;
};

class RunSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetRunState(); }
};

TEST_F(RunSequenceTest, NoUpdateSavesTheSettingsBeforeTheHostStarts) {
  FakeSteps steps;
  steps.verdict = kUpdateNotDue;
  EXPECT_EQ(RunUpdater(steps), 0);
  // The worker starts once the window is open; it and the loop then run side by side.
  std::vector<std::string> expected = {"lock", "profile", "load", "language 2052", "window 2052"};
  std::vector<std::string> events = steps.Events();
  ASSERT_GE(events.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + expected.size()), expected);
  EXPECT_FALSE(steps.Happened("download"));
  EXPECT_LT(steps.IndexOf("window 2052"), steps.IndexOf("loop"));
  EXPECT_LT(steps.IndexOf("storage init"), steps.IndexOf("session"));
  EXPECT_LT(steps.IndexOf("storage teardown"), steps.IndexOf("save"));
  EXPECT_LT(steps.IndexOf("save"), steps.IndexOf("hide"));
  EXPECT_LT(steps.IndexOf("hide"), steps.IndexOf("host"));
  EXPECT_EQ(TheRunState().WindowState.load(), kWindowEnd);
}

TEST_F(RunSequenceTest, AnUpdateIsDownloadedAndInstalledBeforeTheSave) {
  FakeSteps steps;
  steps.verdict = kUpdateDue;
  steps.recorded_language = 1033;
  EXPECT_EQ(RunUpdater(steps), 0);
  EXPECT_TRUE(steps.Happened("language 1033"));
  EXPECT_TRUE(steps.Happened("window 1033"));
  EXPECT_LT(steps.IndexOf("download"), steps.IndexOf("storage teardown"));
  EXPECT_LT(steps.IndexOf("installed"), steps.IndexOf("save"));
  EXPECT_LT(steps.IndexOf("save"), steps.IndexOf("host"));
}

TEST_F(RunSequenceTest, ClosingTheWindowDuringAnInstallationWaitsForIt) {
  FakeSteps steps;
  steps.verdict = kUpdateDue;
  steps.user_closes_window = true;
  steps.close_after_download_starts = true;
  steps.hold_download = true;
  std::thread run([&] { EXPECT_EQ(RunUpdater(steps), 0); });
  ASSERT_TRUE(steps.WaitFor("closed by user"));
  EXPECT_FALSE(steps.Happened("host")) << "the host must not start beside a running installation";
  steps.ReleaseDownload();
  run.join();
  EXPECT_LT(steps.IndexOf("installed"), steps.IndexOf("host"));
  EXPECT_LT(steps.IndexOf("save"), steps.IndexOf("host"));
}

TEST_F(RunSequenceTest, WithoutAVerdictTheUserStartsTheHostAndALateVerdictChangesNothing) {
  // Never destroyed: the worker still polls when RunUpdater returns, as in the real process.
  static FakeSteps* const steps = new FakeSteps;
  steps->verdict = kUpdateChecking;
  steps->user_closes_window = true;
  EXPECT_EQ(RunUpdater(*steps), 0);
  EXPECT_TRUE(steps->Happened("host"));
  // A verdict that arrives while the host runs must not touch the installation or config.cfg.
  TheRunState().UpdateState.store(kUpdateDue, std::memory_order_release);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(steps->Happened("download"));
  EXPECT_FALSE(steps->Happened("save"));
}

TEST_F(RunSequenceTest, AStorageClientThatCannotStartEndsTheProcessWithOneBeforeAnythingElse) {
  // Never destroyed: the worker may still be leaving ExitProcess when RunUpdater returns.
  static FakeSteps* const steps = new FakeSteps;
  steps->storage_fails = true;
  RunUpdater(*steps);
  EXPECT_TRUE(steps->Happened("exit 1"));
  EXPECT_FALSE(steps->Happened("session"));
  EXPECT_FALSE(steps->Happened("save"));
}

TEST_F(RunSequenceTest, EarlyExitsTouchNothingElse) {
  struct Case {
    const char* name;
    bool lock_free;
    LoadOutcome load;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"another updater holds the folder", false, LoadOutcome::kGoOn, {"lock"}},
      {"config.cfg cannot be read", true, LoadOutcome::kEndRun, {"lock", "profile", "load"}},
  };
  for (const Case& c : cases) {
    ResetRunState();
    FakeSteps steps;
    steps.lock_free = c.lock_free;
    steps.load_outcome = c.load;
    EXPECT_EQ(RunUpdater(steps), 0) << c.name;
    EXPECT_EQ(steps.Events(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qx
