// The run sequence with stand-ins for the other subsystems: the order of the steps, who waits
// for whom, and what each way out of the run leaves undone. The budgets run on real time with
// short pauses, or on a fake clock that lets a minute of budget pass in no wall time.
#include "run/run_sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "settings/settings_record.h"
#include "state/run_state.h"
#include "support/fake_env.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using qx::testing::FakeClock;
using qx::testing::FakeEnv;

// The machine's clock with every pause cut to a millisecond, so the real-time cases stay short.
class ShortPausesEnv : public platform::EnvWrapper {
 public:
  ShortPausesEnv() : EnvWrapper(platform::DefaultEnv()) {}
  void SleepMillis(uint32_t) override { std::this_thread::sleep_for(1ms); }
};

class FakeLock : public platform::InstanceLock {};

class FakeSteps : public UpdaterSteps {
 public:
  // The run state the sequence and these stand-ins share.
  RunState state;
  // What the stand-ins do.
  bool lock_free = true;
  LoadOutcome load_outcome = LoadOutcome::kGoOn;
  int32_t recorded_language = kLanguageChinese;
  UpdateStage verdict = UpdateStage::kNotDue;  // kChecking: the server never answers
  bool user_closes_window = false;
  bool close_after_download_starts = false;
  bool close_after_install_starts = false;
  bool folder_unreadable = false;       // with lock_free false: the folder cannot be listed
  bool hold_fetch = false;              // the fetch waits for ReleaseFetch (or its cancel)
  bool fetch_fails = false;             // the fetch ends with a failure (a full disk)
  bool updater_waits_for_host = false;  // the updater step lasts until the host has started
  bool hold_install = false;            // the installation's swap waits for ReleaseInstall
  bool install_honours_cancel = false;  // the installation waits in its decoding, which a cancel stops
  bool hold_host = false;               // the host runs until ReleaseHost
  bool storage_fails = false;
  UpdateStage late_verdict = UpdateStage::kChecking;  // published once the host runs
  // When set, the steps note the time of the save and of the host's start by this clock.
  FakeClock* clock = nullptr;

  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }
  bool Happened(const std::string& event) {
    std::vector<std::string> events = Events();
    return std::find(events.begin(), events.end(), event) != events.end();
  }
  // Milliseconds by `clock` at the first save or host start; -1 before it.
  int64_t SavedAt() {
    std::lock_guard<std::mutex> hold(lock_);
    return saved_at_;
  }
  int64_t HostStartedAt() {
    std::lock_guard<std::mutex> hold(lock_);
    return host_started_at_;
  }
  // Index of `event` in the record, or -1.
  int IndexOf(const std::string& event) {
    std::vector<std::string> events = Events();
    auto found = std::find(events.begin(), events.end(), event);
    return found == events.end() ? -1 : static_cast<int>(found - events.begin());
  }
  void ReleaseFetch() { Release(&fetch_released_); }
  void ReleaseInstall() { Release(&install_released_); }
  void ReleaseHost() { Release(&host_released_); }
  bool WaitFor(const std::string& event) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(
        hold, 10s, [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
  }

  std::unique_ptr<platform::InstanceLock> LockInstallation() override {
    Record("lock");
    return lock_free ? std::make_unique<FakeLock>() : nullptr;
  }
  bool InstallationUnreadable() override { return folder_unreadable; }
  void CollectMachineProfile() override { Record("profile"); }
  LoadOutcome LoadSettings() override {
    Record("load");
    return load_outcome;
  }
  int32_t Language() override { return recorded_language; }
  void SetProfileLanguage(int32_t language) override { Record("language " + std::to_string(language)); }
  void OpenProgressWindow(int32_t language) override { Record("window " + std::to_string(language)); }
  void RunProgressLoop() override {
    Record("loop");
    WindowStage idle = WindowStage::kIdle;
    state.WindowState.compare_exchange_strong(idle, WindowStage::kRunning);
    for (int frame = 0; frame < 10000; ++frame) {
      if (state.WindowState.load() == WindowStage::kEnd) return;
      if (Happened("exit 1")) return;  // the real process would have ended here
      const bool moment = close_after_download_starts  ? Happened("fetch")
                          : close_after_install_starts ? Happened("install")
                                                       : true;
      if (user_closes_window && moment) {
        Record("closed by user");
        state.WindowState.store(WindowStage::kEnd);
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "the loop never ended";
  }
  void HideProgressWindow() override { Record("hide"); }
  void LaunchHostApplication() override {
    NoteTime(&host_started_at_);
    Record("host");
    if (late_verdict != UpdateStage::kChecking)
      state.UpdateState.store(late_verdict, std::memory_order_release);
    WaitForRelease(hold_host ? &host_released_ : nullptr, nullptr);
    Record("host exited");
  }

  bool InitializeStorageClient() override {
    Record("storage init");
    return !storage_fails;
  }
  void StartSession() override {
    Record("session");
    if (verdict != UpdateStage::kChecking) state.UpdateState.store(verdict, std::memory_order_release);
  }
  platform::Status FetchPackage(const platform::CancelSignal& cancel) override {
    Record("fetch");
    if (!WaitForRelease(hold_fetch ? &fetch_released_ : nullptr, &cancel)) {
      Record("fetch cancelled");
      return platform::Status::Cancelled();
    }
    if (fetch_fails) {
      Record("fetch failed");
      return platform::Status::IoError("the disk is full");
    }
    Record("fetched");
    return platform::Status::Ok();
  }
  platform::Status InstallPackage(const platform::CancelSignal& cancel) override {
    Record("install");
    if (install_honours_cancel) {
      if (!WaitForRelease(&install_released_, &cancel)) {
        Record("install cancelled");
        return platform::Status::Cancelled();
      }
    } else {
      WaitForRelease(hold_install ? &install_released_ : nullptr, nullptr);
    }
    Record("installed");
    return platform::Status::Ok();
  }
  // Waits (within a bound) for the host to start when told to: the updater's step must not hold it.
  void UpdateUpdater() override {
    Record("updater");
    if (updater_waits_for_host) WaitFor("host");
    Record("updater done");
  }
  void TeardownStorageClient() override { Record("storage teardown"); }
  void SaveSettings() override {
    NoteTime(&saved_at_);
    Record("save");
  }
  void ExitProcess(int code) override { Record("exit " + std::to_string(code)); }
  void Log(const LogEntry& entry) override { Record("log " + entry.step + " " + entry.outcome); }

 private:
  void NoteTime(int64_t* at) {
    if (clock == nullptr) return;
    const int64_t now = clock->NowMillis();
    std::lock_guard<std::mutex> hold(lock_);
    if (*at < 0) *at = now;
  }

  void Record(const std::string& event) {
    std::lock_guard<std::mutex> hold(lock_);
    events_.push_back(event);
    changed_.notify_all();
  }

  void Release(bool* flag) {
    std::lock_guard<std::mutex> hold(lock_);
    *flag = true;
    changed_.notify_all();
  }
  // Waits until `*flag` (none: at once) or the cancel; false when cancelled first.
  bool WaitForRelease(const bool* flag, const platform::CancelSignal* cancel) {
    for (int i = 0; i < 10000; ++i) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (flag == nullptr || *flag) return true;
      }
      if (cancel != nullptr && cancel->IsCancelled()) return false;
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "never released";
    return true;
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  bool fetch_released_ = false;
  bool install_released_ = false;
  bool host_released_ = false;
  int64_t saved_at_ = -1;
  int64_t host_started_at_ = -1;
};

class RunSequenceTest : public ::testing::Test {
 protected:
  ShortPausesEnv env;
};

TEST_F(RunSequenceTest, NoUpdateSavesTheSettingsBeforeTheHostStarts) {
  FakeSteps steps;
  steps.verdict = UpdateStage::kNotDue;
  EXPECT_EQ(RunUpdater(env, steps, steps.state), 0);
  // The worker starts once the window is open; it and the loop then run side by side.
  std::vector<std::string> expected = {"lock", "profile", "load", "language 2052", "window 2052"};
  std::vector<std::string> events = steps.Events();
  ASSERT_GE(events.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + expected.size()), expected);
  EXPECT_FALSE(steps.Happened("fetch"));
  EXPECT_LT(steps.IndexOf("window 2052"), steps.IndexOf("loop"));
  EXPECT_LT(steps.IndexOf("storage init"), steps.IndexOf("session"));
  EXPECT_LT(steps.IndexOf("save"), steps.IndexOf("hide"));
  EXPECT_LT(steps.IndexOf("hide"), steps.IndexOf("host"));
  EXPECT_EQ(std::count(events.begin(), events.end(), "save"), 1);
  EXPECT_TRUE(steps.Happened("storage teardown"));
  EXPECT_EQ(steps.state.WindowState.load(), WindowStage::kEnd);
}

TEST_F(RunSequenceTest, AnUpdateIsFetchedAndInstalledBeforeTheSave) {
  FakeSteps steps;
  steps.verdict = UpdateStage::kDue;
  steps.recorded_language = 1033;
  EXPECT_EQ(RunUpdater(env, steps, steps.state), 0);
  EXPECT_TRUE(steps.Happened("language 1033"));
  EXPECT_TRUE(steps.Happened("window 1033"));
  EXPECT_LT(steps.IndexOf("fetched"), steps.IndexOf("install"));
  EXPECT_LT(steps.IndexOf("installed"), steps.IndexOf("save"));
  EXPECT_LT(steps.IndexOf("save"), steps.IndexOf("host"));
  EXPECT_LT(steps.IndexOf("save"), steps.IndexOf("updater"));
}

// The installation follows the end of the fetch at once: with the machine's own clock and a
// look at the budget and the progress only once a minute, the run still ends in moments.
TEST(RunSequenceRealClockTest, TheInstallationStartsAsTheFetchEndsNotAtTheNextLookAtTheBudget) {
  FakeSteps steps;
  steps.verdict = UpdateStage::kDue;
  steps.hold_fetch = true;
  RunTimings timings;
  timings.verdictPollMillis = 60000;
  timings.finalPauseMillis = 0;
  std::thread releaser([&steps] {
    // The fetch is released once the sequence waits on it.
    for (int i = 0; i < 5000 && !steps.Happened("fetch"); ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    steps.ReleaseFetch();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunUpdater(platform::DefaultEnv(), steps, steps.state, timings), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  releaser.join();
  EXPECT_TRUE(steps.Happened("installed"));
  EXPECT_LT(steps.IndexOf("installed"), steps.IndexOf("host"));
  EXPECT_LT(took, 30s);
}

TEST_F(RunSequenceTest, TheUpdaterIsReplacedAfterAnInstallationWithoutHoldingTheHost) {
  FakeSteps steps;
  steps.verdict = UpdateStage::kDue;
  steps.updater_waits_for_host = true;
  EXPECT_EQ(RunUpdater(env, steps, steps.state), 0);
  EXPECT_LT(steps.IndexOf("installed"), steps.IndexOf("updater"));
  EXPECT_LT(steps.IndexOf("host"), steps.IndexOf("updater done"));
  EXPECT_LT(steps.IndexOf("updater done"), steps.IndexOf("storage teardown"));
}

TEST_F(RunSequenceTest, AFailedFetchInstallsNothingAndEndsTheForegroundBeforeTheHost) {
  FakeSteps steps;
  steps.verdict = UpdateStage::kDue;
  steps.fetch_fails = true;
  EXPECT_EQ(RunUpdater(env, steps, steps.state), 0);
  EXPECT_FALSE(steps.Happened("install"));
  EXPECT_FALSE(steps.Happened("updater"));
  EXPECT_LT(steps.IndexOf("fetch failed"), steps.IndexOf("save"));
  EXPECT_LT(steps.IndexOf("save"), steps.IndexOf("host"));
  EXPECT_FALSE(steps.Happened("closed by user"));
  EXPECT_EQ(steps.state.WindowState.load(), WindowStage::kEnd);
}

TEST_F(RunSequenceTest, ClosingTheWindowDuringASwapWaitsForIt) {
  FakeSteps steps;
  steps.verdict = UpdateStage::kDue;
  steps.user_closes_window = true;
  steps.close_after_install_starts = true;
  steps.hold_install = true;
  std::thread run([&] { EXPECT_EQ(RunUpdater(env, steps, steps.state), 0); });
  ASSERT_TRUE(steps.WaitFor("closed by user"));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(steps.Happened("host")) << "the host must not start beside a swap under way";
  steps.ReleaseInstall();
  run.join();
  EXPECT_LT(steps.IndexOf("installed"), steps.IndexOf("host"));
  EXPECT_LT(steps.IndexOf("save"), steps.IndexOf("host"));
}

TEST_F(RunSequenceTest, ClosingTheWindowDuringDecodingCancelsItAndStartsTheHost) {
  FakeSteps steps;
  steps.verdict = UpdateStage::kDue;
  steps.user_closes_window = true;
  steps.close_after_install_starts = true;
  steps.install_honours_cancel = true;
  EXPECT_EQ(RunUpdater(env, steps, steps.state), 0);
  EXPECT_LT(steps.IndexOf("install cancelled"), steps.IndexOf("host"));
  EXPECT_FALSE(steps.Happened("installed"));
  EXPECT_FALSE(steps.Happened("updater")) << "no release installed, no updater of it";
  EXPECT_FALSE(steps.Happened("save")) << "nothing changed, nothing to save";
}

TEST_F(RunSequenceTest, ClosingTheWindowDuringAFetchStartsTheHostAndTheFetchGoesOn) {
  FakeSteps steps;
  steps.verdict = UpdateStage::kDue;
  steps.user_closes_window = true;
  steps.close_after_download_starts = true;
  steps.hold_fetch = true;
  steps.hold_host = true;
  std::thread run([&] { EXPECT_EQ(RunUpdater(env, steps, steps.state), 0); });
  ASSERT_TRUE(steps.WaitFor("host"));
  steps.ReleaseFetch();  // the download ends while the host runs
  ASSERT_TRUE(steps.WaitFor("fetched"));
  steps.ReleaseHost();
  run.join();
  EXPECT_FALSE(steps.Happened("install")) << "nothing is installed under a running host";
  EXPECT_FALSE(steps.Happened("save")) << "the user ended the run before anything changed";
}

TEST_F(RunSequenceTest, TheForegroundBudgetStartsTheHostAndTheExitOfTheHostStopsTheFetch) {
  FakeSteps steps;
  steps.verdict = UpdateStage::kDue;
  steps.hold_fetch = true;
  RunTimings timings;
  timings.foregroundDownloadMillis = 50;
  EXPECT_EQ(RunUpdater(env, steps, steps.state, timings), 0);
  EXPECT_LT(steps.IndexOf("save"), steps.IndexOf("host"));
  EXPECT_LT(steps.IndexOf("host exited"), steps.IndexOf("fetch cancelled"));
  EXPECT_FALSE(steps.Happened("install"));
}

TEST_F(RunSequenceTest, WithoutAVerdictInTimeTheHostStartsAndALateOfferIsOnlyFetched) {
  FakeSteps steps;
  steps.verdict = UpdateStage::kChecking;
  steps.late_verdict = UpdateStage::kDue;
  steps.hold_host = true;
  RunTimings timings;
  timings.verdictTimeoutMillis = 50;
  std::thread run([&] { EXPECT_EQ(RunUpdater(env, steps, steps.state, timings), 0); });
  ASSERT_TRUE(steps.WaitFor("fetched"));
  steps.ReleaseHost();
  run.join();
  EXPECT_LT(steps.IndexOf("save"), steps.IndexOf("host"));
  EXPECT_LT(steps.IndexOf("host"), steps.IndexOf("fetch"));
  EXPECT_FALSE(steps.Happened("install"));
}

TEST_F(RunSequenceTest, ClosingTheWindowBeforeAVerdictStartsTheHostAndALateVerdictChangesNothing) {
  // A local, as in main(): the worker must be done with the steps when RunUpdater returns.
  auto steps = std::make_unique<FakeSteps>();
  steps->verdict = UpdateStage::kChecking;
  steps->user_closes_window = true;
  RunTimings timings;
  timings.verdictTimeoutMillis = 0;  // waits while the window is open
  EXPECT_EQ(RunUpdater(env, *steps, steps->state, timings), 0);
  EXPECT_TRUE(steps->Happened("host"));
  EXPECT_FALSE(steps->Happened("save"));
  // A verdict after the host has exited finds no worker.
  steps->state.UpdateState.store(UpdateStage::kDue, std::memory_order_release);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(steps->Happened("fetch"));
  steps.reset();
}

TEST_F(RunSequenceTest, AStorageClientThatCannotStartEndsTheProcessWithOneBeforeAnythingElse) {
  // Never destroyed: the worker may still be leaving ExitProcess when RunUpdater returns.
  static FakeSteps* const steps = new FakeSteps;
  steps->storage_fails = true;
  RunUpdater(env, *steps, steps->state);
  EXPECT_TRUE(steps->Happened("exit 1"));
  EXPECT_FALSE(steps->Happened("session"));
}

TEST_F(RunSequenceTest, EarlyEndsTouchNothingElseAndStartTheHostUnlessAnotherRunHoldsTheFolder) {
  struct Case {
    const char* name;
    bool lock_free;
    bool folder_unreadable;
    LoadOutcome load;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"another updater holds the folder", false, false, LoadOutcome::kGoOn, {"lock"}},
      {"the folder cannot be listed", false, true, LoadOutcome::kGoOn, {"lock", "host", "host exited"}},
      {"config.cfg cannot be used",
       true,
       false,
       LoadOutcome::kHostOnly,
       {"lock", "profile", "load", "host", "host exited"}},
  };
  for (const Case& c : cases) {
    FakeSteps steps;
    steps.lock_free = c.lock_free;
    steps.folder_unreadable = c.folder_unreadable;
    steps.load_outcome = c.load;
    EXPECT_EQ(RunUpdater(env, steps, steps.state), 0) << c.name;
    EXPECT_EQ(steps.Events(), c.expected) << c.name;
  }
}

// The run's budgets on a clock that only the test moves, from one pause of the run to the next:
// each deadline passes after exactly its length of run time, in no wall time, and a closed
// window starts the host with no time passing at all.
class RunOnFakeClockTest : public ::testing::Test {
 protected:
  RunOnFakeClockTest() { steps.clock = &env.clock; }
  ~RunOnFakeClockTest() override {
    if (run_.joinable()) FinishRun();
  }

  void StartRun() {
    run_ = std::thread([this] {
      EXPECT_EQ(RunUpdater(env, steps, steps.state, timings), 0);
      ended_ = true;
    });
  }
  // Moves the clock to each pause's end in turn until the run has ended.
  void FinishRun() {
    for (int step = 0; step < 50000 && !ended_; ++step) env.clock.AdvanceToNextWake(5ms);
    run_.join();
  }
  // Milliseconds of run time from the start to `at`.
  int64_t Since(int64_t at) const { return at - start_; }
  // The window ends (after the save) at the first poll on or past `budget` of run time.
  void ExpectSavedAtFirstPollPast(uint32_t budget) {
    EXPECT_GE(Since(steps.SavedAt()), budget);
    EXPECT_LT(Since(steps.SavedAt()), budget + timings.verdictPollMillis);
  }

  FakeEnv env{FakeClock::Mode::kTestAdvances};
  const int64_t start_ = env.clock.NowMillis();
  RunTimings timings;  // the shipped budgets: 10 s for the verdict, 60 s of foreground download
  FakeSteps steps;

 private:
  std::thread run_;
  std::atomic<bool> ended_{false};
};

TEST_F(RunOnFakeClockTest, WithoutAVerdictTheHostStartsWhenTheDeadlinePasses) {
  steps.verdict = UpdateStage::kChecking;
  StartRun();
  FinishRun();
  ExpectSavedAtFirstPollPast(timings.verdictTimeoutMillis);
  EXPECT_LT(steps.IndexOf("log verdict none"), steps.IndexOf("save"));
  EXPECT_LT(steps.IndexOf("save"), steps.IndexOf("host"));
  EXPECT_FALSE(steps.Happened("fetch"));
}

TEST_F(RunOnFakeClockTest, AFetchPastTheForegroundBudgetGoesOnInTheBackgroundUntilTheHostExits) {
  steps.verdict = UpdateStage::kDue;
  steps.hold_fetch = true;       // the store trickles: the fetch ends only by its cancel
  timings.noProgressMillis = 0;  // and bytes keep coming, which the no-progress limit would see
  StartRun();
  ASSERT_TRUE(steps.WaitFor("fetch"));
  FinishRun();
  // The verdict came in time, so the foreground budget, not the verdict's, holds the host back.
  ExpectSavedAtFirstPollPast(timings.foregroundDownloadMillis);
  EXPECT_LT(steps.IndexOf("log update background"), steps.IndexOf("host"));
  EXPECT_LT(steps.IndexOf("host exited"), steps.IndexOf("fetch cancelled"));
  EXPECT_FALSE(steps.Happened("install"));
}

TEST_F(RunOnFakeClockTest, AFetchThatReceivesNothingGoesToTheBackgroundAtTheNoProgressLimit) {
  steps.verdict = UpdateStage::kDue;
  steps.hold_fetch = true;  // a store that cannot be reached: not a byte arrives
  StartRun();
  ASSERT_TRUE(steps.WaitFor("fetch"));
  FinishRun();
  // The verdict is at once; the fetch starts then, so the limit runs from there.
  ExpectSavedAtFirstPollPast(timings.noProgressMillis);
  EXPECT_LT(timings.noProgressMillis, timings.foregroundDownloadMillis);
  EXPECT_LT(steps.IndexOf("log update background"), steps.IndexOf("host"));
  EXPECT_LT(steps.IndexOf("host exited"), steps.IndexOf("fetch cancelled"));
  EXPECT_FALSE(steps.Happened("install"));
}

TEST_F(RunOnFakeClockTest, AFetchWithinTheForegroundBudgetIsInstalledAndTheHostStartsAfterTheFinalPause) {
  steps.verdict = UpdateStage::kDue;
  StartRun();
  ASSERT_TRUE(steps.WaitFor("fetched"));
  FinishRun();
  EXPECT_LT(steps.IndexOf("installed"), steps.IndexOf("save"));
  EXPECT_LT(steps.IndexOf("save"), steps.IndexOf("host"));
  EXPECT_FALSE(steps.Happened("log update background"));
  EXPECT_LT(Since(steps.SavedAt()), timings.foregroundDownloadMillis);
  EXPECT_EQ(steps.HostStartedAt() - steps.SavedAt(), timings.finalPauseMillis);
}

TEST_F(RunOnFakeClockTest, ClosingTheWindowStartsTheHostBeforeAnyBudgetHasRun) {
  steps.verdict = UpdateStage::kDue;
  steps.user_closes_window = true;
  steps.close_after_download_starts = true;
  steps.hold_fetch = true;
  steps.hold_host = true;
  StartRun();
  ASSERT_TRUE(steps.WaitFor("host"));
  EXPECT_EQ(Since(steps.HostStartedAt()), 0) << "no pause of the run may stand before the host";
  EXPECT_TRUE(steps.Happened("log host starts")) << "the host starts before the update has ended";
  steps.ReleaseHost();
  FinishRun();
  EXPECT_LT(steps.IndexOf("host exited"), steps.IndexOf("fetch cancelled"));
  EXPECT_FALSE(steps.Happened("install"));
  EXPECT_FALSE(steps.Happened("save")) << "the user ended the run before anything changed";
}

}  // namespace
}  // namespace qx
