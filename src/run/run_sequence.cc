#include "run/run_sequence.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "run/run_state.h"
#include "settings/settings_record.h"

namespace qx {
namespace {

// Who goes on once the window loop has ended: the main thread may start the host application
// only when no installation is under way. Once the worker has taken the verdict it owns the
// installation folder until it has saved the settings; once the main thread has moved on, the
// worker touches nothing more (a late verdict must not rewrite files under a running host).
class WorkerHandoff {
 public:
  // Worker, after the verdict: true when it may go on with download, install and save.
  bool WorkerClaims() {
    std::lock_guard<std::mutex> hold(lock_);
    if (main_moved_on_) return false;
    worker_claimed_ = true;
    return true;
  }
  void WorkerFinished() {
    std::lock_guard<std::mutex> hold(lock_);
    worker_finished_ = true;
    finished_.notify_all();
  }
  // Worker, while it waits for a verdict: true once the main thread has gone on without it.
  bool MainMovedOn() {
    std::lock_guard<std::mutex> hold(lock_);
    return main_moved_on_;
  }
  // Main thread, after the loop: waits for a worker that has claimed the run to finish it.
  void MainMovesOn() {
    std::unique_lock<std::mutex> hold(lock_);
    if (!worker_claimed_) {
      main_moved_on_ = true;
      return;
    }
    finished_.wait(hold, [this] { return worker_finished_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable finished_;
  bool worker_claimed_ = false;
  bool worker_finished_ = false;
  bool main_moved_on_ = false;
};

void RunUpdateWorker(UpdaterSteps& steps, const RunTimings& timings, std::shared_ptr<WorkerHandoff> handoff) {
  RunState& state = TheRunState();
  if (!steps.InitializeStorageClient()) {
    steps.ExitProcess(1);
    return;
  }
  steps.StartSession();
  while (state.UpdateState.load(std::memory_order_acquire) == kUpdateChecking) {
    if (handoff->MainMovedOn()) return;
    steps.Sleep(timings.verdictPollMillis);
  }
  if (!handoff->WorkerClaims()) return;
  if (state.UpdateState.load(std::memory_order_acquire) == kUpdateDue) steps.DownloadAndInstallPackage();
  steps.TeardownStorageClient();
  steps.SaveSettings();
  steps.Sleep(timings.finalPauseMillis);
  state.WindowState.store(kWindowEnd, std::memory_order_release);
  handoff->WorkerFinished();
}

}  // namespace

int RunUpdater(UpdaterSteps& steps, const RunTimings& timings) {
  std::unique_ptr<platform::InstanceLock> lock = steps.LockInstallation();
  if (!lock) return 0;

  steps.CollectMachineProfile();
  if (steps.LoadSettings() == LoadOutcome::kEndRun) return 0;
  const int32_t language = TheSettingsRecord().language();
  steps.SetProfileLanguage(language);
  steps.OpenProgressWindow(language);

  auto handoff = std::make_shared<WorkerHandoff>();
  std::thread worker([&steps, timings, handoff] { RunUpdateWorker(steps, timings, handoff); });

  steps.RunProgressLoop();
  steps.HideProgressWindow();
  handoff->MainMovesOn();
  // The worker uses `steps`, which the caller destroys once this returns: a worker still
  // waiting for a verdict leaves within one poll, one that claimed the run has finished it.
  worker.join();
  steps.LaunchHostApplication();
  return 0;
}

}  // namespace qx
