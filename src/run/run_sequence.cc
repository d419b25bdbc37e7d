#include "run/run_sequence.h"

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "log/update_log.h"
#include "state/run_state.h"

namespace qx {
namespace {

// Who may touch the installation folder and config.cfg, and when. The worker does its
// foreground steps (installing, saving the settings) inside a section. The main thread moves on
// once the window has ended: it cancels an installation that has not begun its swap, waits for
// a section under way, and from then on the worker enters no section again and touches nothing
// but its download's files.
class RunHandoff {
 public:
  RunHandoff(platform::Env& env, UpdaterSteps& steps, RunState& state)
      : env_(env), steps_(steps), state_(state) {}

  platform::Env& env() { return env_; }
  RunState& state() { return state_; }

  // Worker: false once the main thread has moved on.
  bool Enter() {
    std::lock_guard<std::mutex> hold(lock_);
    if (main_moved_on_) return false;
    in_section_ = true;
    return true;
  }
  void Leave() {
    std::lock_guard<std::mutex> hold(lock_);
    in_section_ = false;
    left_.notify_all();
  }
  // Worker, inside a section.
  void MarkForegroundEnded() { foreground_ended_ = true; }
  bool MainMovedOn() {
    std::lock_guard<std::mutex> hold(lock_);
    return main_moved_on_;
  }

  // Main thread, after the window.
  void MainMovesOn() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      main_moved_on_ = true;
    }
    section_cancel_.Cancel();
    std::unique_lock<std::mutex> hold(lock_);
    left_.wait(hold, [this] { return !in_section_; });
    if (!foreground_ended_) LogRun("host", "starts", "before the update has ended");
  }
  // Main thread, once the host has exited: a download in the background stops.
  void HostExited() { host_exited_.Cancel(); }

  const platform::CancelSignal& sectionCancel() const { return section_cancel_; }
  const platform::CancelSignal& hostExited() const { return host_exited_; }

  void LogRun(const std::string& step, const std::string& outcome, const std::string& detail) {
    LogEntry entry;
    entry.step = step;
    entry.outcome = outcome;
    entry.detail = detail;
    steps_.Log(entry);
  }

 private:
  platform::Env& env_;
  UpdaterSteps& steps_;
  RunState& state_;
  std::mutex lock_;
  std::condition_variable left_;
  bool main_moved_on_ = false;
  bool in_section_ = false;
  bool foreground_ended_ = false;  // likewise
  platform::CancelSignal section_cancel_;
  platform::CancelSignal host_exited_;
};

enum class Verdict { kNotDue, kDue, kUnreachable, kNone, kMainMovedOn };

int64_t DeadlineAfter(platform::Env& env, uint32_t millis) {
  return millis == 0 ? std::numeric_limits<int64_t>::max() : env.NowMillis() + millis;
}

Verdict AwaitVerdict(const RunTimings& timings, RunHandoff& handoff) {
  platform::Env& env = handoff.env();
  const RunState& state = handoff.state();
  const int64_t deadline = DeadlineAfter(env, timings.verdictTimeoutMillis);
  for (;;) {
    const UpdateStage update = state.UpdateState.load(std::memory_order_acquire);
    if (update != UpdateStage::kChecking)
      return update == UpdateStage::kDue ? Verdict::kDue : Verdict::kNotDue;
    if (handoff.MainMovedOn()) return Verdict::kMainMovedOn;
    // Without a deadline the deployment chose to wait while the window is open, reachable or not.
    if (timings.verdictTimeoutMillis != 0 && state.ServerUnreachable.load(std::memory_order_acquire)) {
      return Verdict::kUnreachable;
    }
    if (env.NowMillis() >= deadline) return Verdict::kNone;
    env.SleepMillis(timings.verdictPollMillis);
  }
}

// Why no verdict came, from the session's latest attempt: "refused, 3 attempt(s)"; a server that
// accepted the connection and sent no offer is "connected but silent".
std::string WhyNoVerdict(const RunState& state) {
  const uint32_t attempts = state.ConnectAttempts.load(std::memory_order_acquire);
  if (attempts == 0) return "no connection attempt ended";
  char reason[kStatusLineSize];
  state.connectReason.CopyTo(reason);
  std::string why = std::string(reason) == "connected" ? "connected but silent" : reason;
  return why + ", " + std::to_string(attempts) + " attempt(s)";
}

// Saves the settings, pauses and ends the window, as one section; nothing when the main thread
// has moved on (it saves them itself).
void EndForeground(UpdaterSteps& steps, RunHandoff& handoff, uint32_t pauseMillis) {
  if (!handoff.Enter()) return;
  steps.SaveSettings();
  handoff.MarkForegroundEnded();
  if (pauseMillis > 0) handoff.env().SleepMillis(pauseMillis);
  handoff.state().WindowState.store(WindowStage::kEnd, std::memory_order_release);
  handoff.Leave();
}

// While the host runs: a verdict that comes late is no reason to touch the installation, but a
// due package is fetched, to wait on disk for the next start. Stops when the host exits.
void FetchLateUpdate(UpdaterSteps& steps, const RunTimings& timings, RunHandoff& handoff) {
  const RunState& state = handoff.state();
  const platform::CancelSignal& host_exited = handoff.hostExited();
  for (;;) {
    const UpdateStage update = state.UpdateState.load(std::memory_order_acquire);
    if (update == UpdateStage::kDue) {
      handoff.LogRun("verdict", "late", "the update is fetched in the background");
      steps.FetchPackage(host_exited);
      return;
    }
    if (update != UpdateStage::kChecking) return;
    if (handoff.env().WaitFor(timings.verdictPollMillis, &host_exited)) return;
  }
}

// Whether a fetch has gone `limitMillis` without a byte: the received count has not moved for
// that long (since the watch began, or since it last moved).
class NoProgressWatch {
 public:
  NoProgressWatch(platform::Env& env, const RunState& state, uint32_t limitMillis)
      : env_(env), state_(state), limit_(limitMillis), seen_(Received()), since_(env.NowMillis()) {}

  bool Stalled() {
    if (limit_ == 0) return false;
    const float now_received = Received();
    const int64_t now = env_.NowMillis();
    if (now_received != seen_) {
      seen_ = now_received;
      since_ = now;
    }
    return now - since_ >= limit_;
  }

 private:
  float Received() const { return state_.ReceivedBytes.load(std::memory_order_acquire); }

  platform::Env& env_;
  const RunState& state_;
  const int64_t limit_;
  float seen_;
  int64_t since_;
};

// Fetches the due package with the window showing it, and installs it when it arrives within
// the foreground budget and the window is still open. Otherwise the host starts and the fetch
// goes on in the background until it ends or the host exits.
void RunForegroundUpdate(UpdaterSteps& steps, const RunTimings& timings, RunHandoff& handoff) {
  // The fetch's Status code, once it has one.
  constexpr int kPending = -1;
  constexpr int kFetched = static_cast<int>(platform::Status::Code::kOk);
  constexpr int kCancelled = static_cast<int>(platform::Status::Code::kCancelled);
  std::atomic<int> fetched{kPending};
  // Set once the fetch has its outcome, so the installation starts at once rather than at the
  // next look at the budget and the progress.
  platform::CancelSignal fetch_ended;
  std::thread fetcher([&steps, &handoff, &fetched, &fetch_ended] {
    fetched.store(static_cast<int>(steps.FetchPackage(handoff.hostExited()).code()),
                  std::memory_order_release);
    fetch_ended.Cancel();
  });
  platform::Env& env = handoff.env();
  const int64_t deadline = DeadlineAfter(env, timings.foregroundDownloadMillis);
  NoProgressWatch watch(env, handoff.state(), timings.noProgressMillis);
  while (fetched.load(std::memory_order_acquire) == kPending && !handoff.MainMovedOn() &&
         env.NowMillis() < deadline && !watch.Stalled()) {
    env.WaitFor(timings.verdictPollMillis, &fetch_ended);
  }
  const int outcome = fetched.load(std::memory_order_acquire);
  if (outcome == kFetched) {
    bool installed = false;
    if (handoff.Enter()) {
      const platform::Status status = steps.InstallPackage(handoff.sectionCancel());
      if (!status.IsCancelled()) {
        installed = status.ok();
        steps.SaveSettings();
        handoff.MarkForegroundEnded();
        env.SleepMillis(timings.finalPauseMillis);
        handoff.state().WindowState.store(WindowStage::kEnd, std::memory_order_release);
      }
      handoff.Leave();
    }
    if (installed) steps.UpdateUpdater();
  } else if (outcome != kPending && outcome != kCancelled) {
    EndForeground(steps, handoff, timings.finalPauseMillis);
  } else if (outcome == kPending && !handoff.MainMovedOn()) {
    handoff.LogRun("update", "background",
                   watch.Stalled()
                       ? "no byte has arrived for " + std::to_string(timings.noProgressMillis / 1000) +
                             " s: the host starts, the download goes on"
                       : "the foreground budget is spent: the host starts, the download goes on");
    EndForeground(steps, handoff, 0);
  }
  fetcher.join();
}

void RunUpdateWorker(UpdaterSteps& steps, const RunTimings& timings, RunHandoff& handoff) {
  if (!steps.InitializeStorageClient()) {
    steps.ExitProcess(1);
    return;
  }
  steps.StartSession();
  switch (AwaitVerdict(timings, handoff)) {
    case Verdict::kNotDue:
      handoff.LogRun(
          "verdict", "not-due",
          "up to date: no version newer than the installed " + steps.InstalledVersion() + " offered");
      EndForeground(steps, handoff, timings.finalPauseMillis);
      break;
    case Verdict::kDue:
      RunForegroundUpdate(steps, timings, handoff);
      break;
    case Verdict::kUnreachable:
      handoff.LogRun("verdict", "none",
                     "the update server cannot be reached (" + WhyNoVerdict(handoff.state()) +
                         "): the host starts, the session goes on");
      EndForeground(steps, handoff, 0);
      FetchLateUpdate(steps, timings, handoff);
      break;
    case Verdict::kNone:
      handoff.LogRun(
          "verdict", "none",
          "no verdict in time (" + WhyNoVerdict(handoff.state()) + "): the host starts, the session goes on");
      EndForeground(steps, handoff, 0);
      FetchLateUpdate(steps, timings, handoff);
      break;
    case Verdict::kMainMovedOn:
      FetchLateUpdate(steps, timings, handoff);
      break;
  }
  steps.TeardownStorageClient();
}

}  // namespace

int RunUpdater(platform::Env& env, UpdaterSteps& steps, RunState& state, const RunTimings& timings) {
  std::unique_ptr<platform::InstanceLock> lock = steps.LockInstallation();
  if (!lock) {
    // Another updater holds the folder and starts the host itself; a folder that cannot be read
    // at all holds no other run, and the host starts without an update.
    if (steps.InstallationUnreadable()) steps.LaunchHostApplication();
    return 0;
  }

  steps.CollectMachineProfile();
  if (steps.LoadSettings() == LoadOutcome::kHostOnly) {
    // The installed version cannot be known or kept: nothing is updated, the host starts.
    steps.LaunchHostApplication();
    return 0;
  }
  const int32_t language = steps.Language();
  steps.SetProfileLanguage(language);
  steps.OpenProgressWindow(language);

  RunHandoff handoff(env, steps, state);
  std::thread worker([&steps, &timings, &handoff] { RunUpdateWorker(steps, timings, handoff); });

  steps.RunProgressLoop();
  steps.HideProgressWindow();
  // The worker saves the settings whenever it changed them (an installation) and when the run
  // ends by its own verdict or deadline; a run the user ends early changed nothing to save.
  handoff.MainMovesOn();
  steps.LaunchHostApplication();
  // The host has exited: a download still running stops (to be continued by the next start).
  handoff.HostExited();
  worker.join();
  return 0;
}

}  // namespace qx
