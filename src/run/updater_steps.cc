#include "run/updater_steps.h"

#include <atomic>
#include <cstdio>

#include "link/machine_profile.h"
#include "link/session.h"
#include "link/version_decision.h"
#include "package/delta_download.h"
#include "package/executable_rollback.h"
#include "package/signature.h"
#include "package/updater_update.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "run/host_launch.h"
#include "settings/settings_store.h"
#include "ui/progress_window.h"

namespace qx {
namespace {

constexpr const char* kSettingsFileName = "config.cfg";

// The session's verdict, written into the run's state for the worker and the window.
class RunVerdicts : public VerdictSink {
 public:
  RunVerdicts(Run& run, RefusedVersionCheck refused, std::function<void()> updateAnnounced)
      : run_(run), refused_(std::move(refused)), updateAnnounced_(std::move(updateAnnounced)) {}

  void Announce(const OfferVerdict& verdict) override {
    run_.state.ExpectedPackageSize.store(verdict.announcedBytes, std::memory_order_release);
    const bool refused = IsRefused(verdict);
    run_.state.statusLine.Set(refused ? NotDueText().c_str() : verdict.statusLine.c_str());
    if (verdict.update && !refused && updateAnnounced_) updateAnnounced_();
  }

  // Whoever reads UpdateState kDue (acquire) also sees the offer written before it (release).
  void Publish(const OfferVerdict& verdict) override {
    RunState& state = run_.state;
    if (!verdict.update || IsRefused(verdict)) {
      state.UpdateState.store(UpdateStage::kNotDue, std::memory_order_release);
      return;
    }
    state.offer.version = verdict.offered;
    state.offer.key = verdict.packageKey;
    state.offer.announcedBytes = verdict.announcedBytes;
    state.UpdateState.store(UpdateStage::kDue, std::memory_order_release);
    run_.model.percent.store(0, std::memory_order_release);
  }

  void Attempted(const ConnectAttempt& attempt) override {
    RunState& state = run_.state;
    state.connectReason.Set(attempt.Reason());
    state.ConnectAttempts.store(attempt.number, std::memory_order_release);
    if (attempt.connected()) state.ServerUnreachable.store(false, std::memory_order_release);
    if (attempt.NothingCanCome() && attempt.number == 1)
      state.ServerUnreachable.store(true, std::memory_order_release);
  }

 private:
  bool IsRefused(const OfferVerdict& verdict) const {
    return verdict.update && refused_ && refused_(verdict.offered);
  }
  // The text of an offer that is no update, naming the recorded version.
  std::string NotDueText() const {
    const Version recorded = run_.settings.version();
    VersionOffer same;
    same.major = recorded.major;
    same.minor = recorded.minor;
    same.build = recorded.build;
    return DecideOnOffer(same, recorded, run_.settings.language()).statusLine;
  }

  Run& run_;
  RefusedVersionCheck refused_;
  std::function<void()> updateAnnounced_;
};

// The proxy as the log may show it: its host and port, never its credentials.
std::string ProxyWithoutCredentials(const platform::ProxyServer& proxy) {
  if (!proxy.configured()) return "the system's settings";
  return proxy.HostPort() + (proxy.hasCredentials() ? " with credentials" : "");
}

// A cancelled step is no failure: it is taken up again on the next start.
bool IsFailure(const platform::Status& status) { return !status.ok() && !status.IsCancelled(); }

}  // namespace

std::shared_ptr<VerdictSink> MakeRunVerdicts(Run& run, RefusedVersionCheck refused,
                                             std::function<void()> updateAnnounced) {
  return std::make_shared<RunVerdicts>(run, std::move(refused), std::move(updateAnnounced));
}

void RecordFetchOutcome(RunState& state, int32_t language, const platform::Status& fetched) {
  if (IsFailure(fetched)) state.statusLine.Set(FaultMessage(language));
}

void RecordInstallOutcome(RunState& state, SettingsRecord& settings, const platform::Status& installed) {
  const int32_t language = settings.language();
  if (IsFailure(installed)) state.statusLine.Set(FaultMessage(language));
  if (!installed.ok()) return;
  settings.setVersion(state.offer.version);
  state.UpdateState.store(UpdateStage::kEnded, std::memory_order_release);
  state.statusLine.Set(CompletionMessage(language));
  state.ExpectedPackageSize.store(state.ReceivedBytes.load());
}

PackageRequest RequestOfVerdict(const RunState& state, int32_t language) {
  PackageRequest request;
  request.key = state.offer.key;
  request.version = state.offer.version;
  request.announcedSize = state.offer.announcedBytes;
  request.region = RegionOfLanguage(language);
  return request;
}

RealUpdaterSteps::RealUpdaterSteps(platform::Env& env, DeploymentSettings settings, Run& run)
    : env_(env),
      settings_(std::move(settings)),
      run_(run),
      settings_file_(OpenSettingsFile(env, kSettingsFileName, settings_)),
      log_(env, kUpdateLogName),
      state_file_(env.Files(), kUpdaterStateName),
      window_(std::make_unique<ProgressWindow>(env, run.state, run.model)),
      executable_(platform::OwnExecutablePath()) {
  probation_.watchedStarts = settings_.probationStarts;
  probation_.windowSeconds = settings_.crashWindowSeconds;
  probation_.rollback = settings_.rollback;
}

// The configured proxy by its address only: its credentials are never written.
void RealUpdaterSteps::LogProxy(const platform::ProxyServer& proxy) {
  if (!proxy.configured()) return;
  LogStep(&log_, StepNote("network", "proxy",
                          proxy.HostPort() +
                              (proxy.hasCredentials() ? " with credentials" : " without credentials")));
}

// Each value of update.ini that cannot be used, by section and key: never a value, which may be
// a secret.
void RealUpdaterSteps::LogSettingsProblems() {
  std::vector<std::string> problems = settings_.problems;
  for (std::string& problem : DeploymentValueProblems(settings_)) problems.push_back(std::move(problem));
  // An unusable key is logged but does not stop the run, so the host can still start.
  if (!IsUsablePublicKey(settings_.publicKey)) {
    problems.push_back("[package] public_key is not a P-256 point in base64: no package can be verified");
  }
  for (const std::string& problem : problems) LogStep(&log_, StepNote("settings", "invalid", problem));
}

// ProgressWindow is a complete type here, which deleting it through window_ requires.
RealUpdaterSteps::~RealUpdaterSteps() = default;

std::unique_ptr<platform::InstanceLock> RealUpdaterSteps::LockInstallation() {
  std::unique_ptr<platform::InstanceLock> lock = env_.TryLockFolder(env_.WorkingDirectory());
  if (lock == nullptr) return lock;
  // Only a run holding the lock may clear what a stopped run left: another one could be using it.
  const int removed = platform::RemoveTemporaryLeftovers(env_.Files(), "");
  if (removed > 0) {
    LogStep(&log_, StepNote("start", "cleaned",
                            std::to_string(removed) + " temporary file(s) of a stopped run removed"));
  }
  LogUpdaterStart();
  return lock;
}

bool RealUpdaterSteps::InstallationUnreadable() {
  std::vector<std::string> names;
  const platform::Status listed = env_.Files().ListFolder("", &names);
  if (listed.ok()) return false;
  LogStep(&log_, StepNote("start", "host-only",
                          "the installation folder cannot be listed (" + listed.message() +
                              "): nothing is updated, the host starts"));
  return true;
}

// Which updater build runs, and an updater executable that a stopped swap left missing put back.
void RealUpdaterSteps::LogUpdaterStart() {
  if (executable_.empty()) {
    LogStep(&log_, StepNote("start", "updater", "the updater's own program file cannot be found"));
    return;
  }
  RestoreUpdaterExecutable(env_.Files(), executable_, &log_);
  build_ = UpdaterBuildId(env_.Files(), executable_);
  LogStep(&log_, StepNote("start", "updater", "build " + build_));
}

// The processor clock is left to a thread of its own once the window is open.
void RealUpdaterSteps::CollectMachineProfile() {
  run_.affinityAtStart = CollectMachineProfileFields(&run_.profile);
}

LoadOutcome RealUpdaterSteps::LoadSettings() {
  std::string note;
  const LoadOutcome outcome = qx::LoadSettings(*settings_file_, &run_.settings, &note);
  LogOpeningLine(outcome != LoadOutcome::kHostOnly);
  LogSettingsProblems();
  LogProxy(ConfiguredProxy(settings_));
  if (outcome == LoadOutcome::kHostOnly) {
    LogStep(&log_, StepNote("settings", "no-update", note + "; the host starts"));
  } else if (!note.empty()) {
    LogStep(&log_, StepNote("settings", "replaced", note));
  }
  if (outcome == LoadOutcome::kGoOn) KeepStateWithRecord();
  return outcome;
}

// What support staff need first: which updater, which installation, which server and proxy,
// which budgets.
void RealUpdaterSteps::LogOpeningLine(bool versionKnown) {
  const SessionConfig session = SessionConfigFrom(settings_);
  const RunTimings timings = Timings();
  std::string line = std::string("updater ") + QX_UPDATER_BUILD;
  line +=
      ", installed " + (versionKnown ? DisplayedVersion(run_.settings.version()) : std::string("unknown"));
  line += std::string(", region ") + RegionName(RegionOfLanguage(run_.settings.language()));
  line += ", server " + session.host + ":" + std::to_string(session.port);
  line += ", proxy " + ProxyWithoutCredentials(ConfiguredProxy(settings_));
  line += ", verdict budget " + std::to_string(timings.verdictTimeoutMillis / 1000) + " s";
  line += ", foreground budget " + std::to_string(timings.foregroundDownloadMillis / 1000) + " s";
  line += ", no-progress limit " + std::to_string(timings.noProgressMillis / 1000) + " s";
  line += ", address pages " + std::to_string(settings_.addressEchoTimeoutSeconds) + " s";
  LogStep(&log_, StepNote("start", "run", line));
}

std::string RealUpdaterSteps::InstalledVersion() { return DisplayedVersion(run_.settings.version()); }

void RealUpdaterSteps::LogNote(const std::string& step, const std::string& outcome,
                               const std::string& detail) {
  LogStep(&log_, StepNote(step, outcome, detail));
}

void RealUpdaterSteps::UpdateStateFile(const std::function<void(UpdaterState*)>& change) {
  platform::Status written = state_file_.Update(change);
  if (!written.ok()) LogNote("state", "unsaved", written.message());
}

void RealUpdaterSteps::KeepStateWithRecord() {
  platform::Status loaded = state_file_.Load();
  if (!loaded.ok() && !loaded.IsNotFound()) {
    LogNote("state", "damaged", loaded.message() + ": a fresh " + kUpdaterStateName + " is written");
  }
  bool changed = FinishPendingSwap();
  changed = HoldTheFloor() || changed;
  // The record changed before any window: saved now, whatever the rest of the run does.
  if (changed) qx::SaveSettings(*settings_file_, run_.settings);
}

namespace {

// A host executable that is not the one noted before a swap has been swapped: the swap is the
// only writer of it while the folder is locked.
bool HostWasSwapped(platform::FileSystem& fs, const PendingSwap& swap) {
  platform::Sha256Digest host{};
  if (!HashHostExecutable(fs, "", &host)) return false;
  return !swap.hostKnown || host != swap.hostBefore;
}

}  // namespace

bool RealUpdaterSteps::FinishPendingSwap() {
  const PendingSwap swap = state_file_.Get().swap;
  if (swap.kind == PendingSwap::Kind::kNone) return false;
  const bool rollback = swap.kind == PendingSwap::Kind::kRollback;
  const char* what = rollback ? "rollback" : "installation";
  if (!HostWasSwapped(env_.Files(), swap)) {
    ClearPendingSwap();
    LogNote("swap", "not-done",
            std::string("a stopped run's ") + what + " of " + VersionText(swap.to) +
                " had not swapped the host executable");
    return false;
  }
  run_.settings.setVersion(swap.to);
  if (rollback) {
    ConcludeRollback(swap.from, swap.to);
  } else {
    ConcludeInstallation(swap.from, swap.to);
  }
  LogNote("swap", "finished",
          std::string("a stopped run's ") + what + " had swapped in " + VersionText(swap.to) +
              ": recorded now, without a download");
  return true;
}

bool RealUpdaterSteps::HoldTheFloor() {
  const UpdaterState state = state_file_.Get();
  const Version recorded = run_.settings.version();
  const bool below = state.hasFloor && VersionNumber(recorded) < VersionNumber(state.floor);
  // The default record (0.00.0000) stands for a config.cfg that was missing or damaged: it takes
  // the version last installed or found. A record of its own below it is kept (the host's
  // installer may have put an older release back), and no offer below the floor is taken.
  if (below && recorded == Version{}) {
    LogNote("settings", "floor",
            "config.cfg holds the default record (a new or damaged file): " + VersionText(state.floor) +
                ", the last version installed or recorded, is taken");
    run_.settings.setVersion(state.floor);
    return true;
  }
  if (below) {
    LogNote("settings", "floor",
            "config.cfg records " + VersionText(recorded) + ", below " + VersionText(state.floor) +
                ", the last version installed or recorded: nothing below it is installed");
    return false;
  }
  if (!state.hasFloor || VersionNumber(recorded) > VersionNumber(state.floor)) {
    UpdateStateFile([&recorded](UpdaterState* s) {
      s->hasFloor = true;
      s->floor = recorded;
    });
  }
  return false;
}

void RealUpdaterSteps::NoteSwapAhead(PendingSwap::Kind kind, const Version& from, const Version& to) {
  PendingSwap swap;
  swap.kind = kind;
  swap.from = from;
  swap.to = to;
  // The digest the announcement began (the host executable is not replaced in between: the run
  // holds the folder's lock), so the host is not read a second time on the way to the swap.
  swap.hostKnown = host_digest_->Get(env_.Files(), "", &swap.hostBefore);
  UpdateStateFile([&swap](UpdaterState* s) { s->swap = swap; });
}

void RealUpdaterSteps::ClearPendingSwap() {
  UpdateStateFile([](UpdaterState* s) { s->swap = PendingSwap(); });
}

void RealUpdaterSteps::ConcludeInstallation(const Version& from, const Version& to) {
  const ProbationSettings probation = probation_;
  UpdateStateFile([&](UpdaterState* s) {
    s->swap = PendingSwap();
    s->hasFloor = true;
    s->floor = to;
    BeginProbation(s, to, from, probation);
  });
  RemoveCrashedExecutable(env_.Files(), "");
}

void RealUpdaterSteps::ConcludeRollback(const Version& crashed, const Version& restored) {
  UpdateStateFile([&](UpdaterState* s) {
    s->swap = PendingSwap();
    s->hasFloor = true;
    s->floor = restored;
    s->probation = Probation();
    RefuseVersion(s, crashed);
  });
}

int32_t RealUpdaterSteps::Language() { return run_.settings.language(); }

void RealUpdaterSteps::SetProfileLanguage(int32_t language) {
  qx::SetProfileLanguage(&run_.profile, language);
}

void RealUpdaterSteps::OpenProgressWindow(int32_t language) {
  window_->Open(language);
  clock_timing_->Start(env_, ClockProcessor(run_.affinityAtStart));
}

void RealUpdaterSteps::RunProgressLoop() { window_->RunLoop(); }

void RealUpdaterSteps::HideProgressWindow() { window_->Hide(); }

void RealUpdaterSteps::LaunchHostApplication() {
  {
    std::lock_guard<std::mutex> hold(updater_swap_);
    if (!build_.empty()) RemoveReplacedUpdater(env_.Files(), executable_, build_, &log_);
  }
  const Version running = run_.settings.version();
  if (!OnProbation(state_file_.Get(), running)) {
    qx::LaunchHostApplication(env_, run_.affinityAtStart);
    return;
  }
  const HostRun host = LaunchWatchedHost(env_, run_.affinityAtStart);
  // The user gets the application back in the same start.
  if (JudgeHostRun(running, host)) qx::LaunchHostApplication(env_, run_.affinityAtStart);
}

namespace {

std::string SecondsText(int64_t millis) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(millis) / 1000.0);
  return text;
}

}  // namespace

bool RealUpdaterSteps::JudgeHostRun(const Version& running, const HostRun& host) {
  if (!host.started) return false;  // no executable to blame: not counted
  const bool in_window = host.ranMillis <= int64_t{probation_.windowSeconds} * 1000;
  const bool counted = host.end.crashed && in_window;
  ProbationVerdict verdict = ProbationVerdict::kNotWatched;
  Probation after;
  UpdateStateFile([&](UpdaterState* s) {
    verdict = JudgeWatchedStart(s, running, counted, probation_);
    after = s->probation;
  });
  std::string detail = VersionText(running) + " ended by " + host.end.description + " " +
                       SecondsText(host.ranMillis) + " after its start";
  const char* outcome = "held";
  if (counted) {
    outcome = "crash";
    detail += ": crash " + std::to_string(after.crashesInARow) + " in a row";
  } else if (host.end.crashed) {
    outcome = "late-crash";
    detail += ": after the " + std::to_string(probation_.windowSeconds) + " s window, not counted";
  }
  detail +=
      after.active ? ", " + std::to_string(after.startsLeft) + " watched start(s) left" : ", probation over";
  if (counted && !probation_.rollback) detail += ", rollback is off";
  LogNote("probation", outcome, detail);
  return verdict == ProbationVerdict::kRollBack && RollBack(running);
}

bool RealUpdaterSteps::RollBack(const Version& crashed) {
  const Version restored = state_file_.Get().probation.previous;
  NoteSwapAhead(PendingSwap::Kind::kRollback, crashed, restored);
  platform::Status swapped = SwapBackPrevious(env_.Files(), "");
  if (!swapped.ok()) {
    ClearPendingSwap();
    LogNote("rollback", "failed", swapped.message() + ": " + VersionText(crashed) + " stays");
    return false;
  }
  run_.settings.setVersion(restored);
  // Without the saved record the next start finishes the rollback from the note of the swap.
  if (qx::SaveSettings(*settings_file_, run_.settings)) ConcludeRollback(crashed, restored);
  // At most 200 characters a value in update.log: versions of up to 10 digits a part fit.
  LogNote("rollback", "ok",
          VersionText(crashed) + " crashed twice in a row at start: " + VersionText(restored) +
              " restored from prev and started; " + VersionText(crashed) + " refused from now on, kept as " +
              kCrashedExecutableName);
  return true;
}

bool RealUpdaterSteps::InitializeStorageClient() { return qx::InitializeStorageClient(); }

void RealUpdaterSteps::StartSession() {
  // The session's threads may outlive this object: they get the refused versions and the floor as
  // they stand (only a rollback changes them, after the verdict) and log through the Env, which
  // outlives them.
  auto known = std::make_shared<const UpdaterState>(state_file_.Get());
  // The window's text and the verdict both ask; the log says it once.
  auto said = std::make_shared<std::atomic<bool>>(false);
  auto refused = [known, said, &env = env_](const Version& offered) {
    const bool rolled_back = IsRefused(*known, offered);
    const bool below = known->hasFloor && VersionNumber(offered) < VersionNumber(known->floor);
    if (!rolled_back && !below) return false;
    if (said->exchange(true)) return true;
    UpdateLog log(env, kUpdateLogName);
    LogStep(&log, StepNote("verdict", "refused",
                           VersionText(offered) +
                               (rolled_back ? " was rolled back on this machine"
                                            : " is below " + VersionText(known->floor) +
                                                  ", the last version installed") +
                               ": its offer is no update"));
    return true;
  };
  // The host executable is hashed for the delta's name while the offer's announcement pause runs.
  std::shared_ptr<HostDigestTask> digest = host_digest_;
  platform::FileSystem& fs = env_.Files();
  auto hashHost = [digest, &fs] { digest->Start(fs, ""); };
  SessionConfig config = SessionConfigFor(settings_, run_.settings.version(), run_.settings.language(),
                                          run_.profile, MakeRunVerdicts(run_, refused, hashHost));
  config.onLinkNote = [&env = env_](const std::string& outcome, const std::string& detail) {
    UpdateLog log(env, kUpdateLogName);
    LogStep(&log, StepNote("link", outcome, detail));
  };
  std::shared_ptr<ProcessorClockTiming> timing = clock_timing_;
  platform::Env& env = env_;
  config.processorClockMHz = [timing, &env] { return timing->Wait(env); };
  StartSessionThread(env_, std::move(config));
}

FetchEnvironment RealUpdaterSteps::Environment(const platform::CancelSignal& cancel) {
  FetchEnvironment environment;
  environment.env = &env_;
  environment.fs = &env_.Files();
  environment.cancel = &cancel;
  environment.log = &log_;
  environment.limits.proxy = ConfiguredProxy(settings_);
  environment.state = &state_file_;
  environment.hostDigest = host_digest_.get();
  RunState& state = run_.state;
  environment.progress = [&state](uint64_t bytes) {
    state.ReceivedBytes.store(static_cast<float>(bytes), std::memory_order_release);
  };
  environment.expectedSize = [&state](uint64_t bytes) {
    state.ExpectedPackageSize.store(static_cast<float>(bytes), std::memory_order_release);
  };
  return environment;
}

platform::Status RealUpdaterSteps::FetchPackage(const platform::CancelSignal& cancel) {
  const int32_t language = run_.settings.language();
  fetched_ = FetchedUpdate();
  platform::Status fetched =
      FetchOfferedUpdate(settings_, RequestOfVerdict(run_.state, language), Environment(cancel), &fetched_);
  RecordFetchOutcome(run_.state, language, fetched);
  const std::string refusal = platform::TakeProxyRefusalNotice();
  if (!refusal.empty()) LogStep(&log_, StepNote("network", "proxy refused", refusal));
  return fetched;
}

platform::Status RealUpdaterSteps::InstallPackage(const platform::CancelSignal& cancel) {
  const Version from = run_.settings.version();
  const Version to = run_.state.offer.version;
  NoteSwapAhead(PendingSwap::Kind::kInstall, from, to);
  platform::Status installed = InstallFetchedUpdate(fetched_, Environment(cancel));
  RecordInstallOutcome(run_.state, run_.settings, installed);
  if (!installed.ok()) {
    ClearPendingSwap();  // a failed or cancelled installation leaves the host executable as it was
  } else if (qx::SaveSettings(*settings_file_, run_.settings)) {
    ConcludeInstallation(from, to);
  }
  return installed;
}

void RealUpdaterSteps::UpdateUpdater() {
  // Not cancelled when the host exits: the fetch is bounded by its transfer limits, and a fetch
  // left partial would never be taken up again, the release being installed.
  platform::CancelSignal never;
  FetchEnvironment environment = Environment(never);
  environment.progress = nullptr;
  environment.expectedSize = nullptr;
  UpdaterReplacement replacement;
  replacement.executable = executable_;
  replacement.selfCheck = [](const std::string& path) { return RunSelfCheck(path, kSelfCheckMillis); };
  replacement.swapLock = &updater_swap_;
  qx::UpdateUpdater(settings_, RequestOfVerdict(run_.state, run_.settings.language()), environment,
                    replacement);
}

void RealUpdaterSteps::TeardownStorageClient() { qx::TeardownStorageClient(); }

// The worker calls this inside a handoff section, which keeps the main thread from starting the
// host during the write.
void RealUpdaterSteps::SaveSettings() { qx::SaveSettings(*settings_file_, run_.settings); }

void RealUpdaterSteps::ExitProcess(int code) { env_.ExitProcess(code); }

void RealUpdaterSteps::Log(const LogEntry& entry) { log_.Write(entry); }

RunTimings RealUpdaterSteps::Timings() const {
  RunTimings timings;
  timings.verdictTimeoutMillis = settings_.verdictTimeoutSeconds * 1000;
  timings.foregroundDownloadMillis = settings_.foregroundDownloadSeconds * 1000;
  timings.noProgressMillis = settings_.noProgressSeconds * 1000;
  return timings;
}

}  // namespace qx
