// Whole runs of Update.exe whose server or store misbehave: the host starts by the run's budgets
// whatever the servers do, and a slow update still arrives, in the background, for the next start.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/update_scenario.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using qx::testing::BinPath;
using qx::testing::Eventually;
using qx::testing::ReadBytes;
using qx::testing::ReadText;
using qx::testing::RecordedVersion;
using qx::testing::UpdateScenario;

constexpr int32_t kEnglish = 1033;
constexpr const char* kObjectKey = "qx/2/6.0.BIN";

// An update server of the test's own on loopback: it accepts each connection and does with it
// what `serve` says, until the test ends.
class MisbehavingServer {
 public:
  explicit MisbehavingServer(std::function<void(int socket)> serve) : serve_(std::move(serve)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Accept(); });
  }
  ~MisbehavingServer() {
    stop_ = true;
    thread_.join();
    for (int socket : accepted_) ::close(socket);
    ::close(listener_);
  }
  int port() const { return port_; }

  static void Send(int socket, const std::vector<uint8_t>& bytes) {
    ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

 private:
  void Accept() {
    for (int i = 0; i < 6000 && !stop_; ++i) {  // a minute at most
      pollfd poll_fd{listener_, POLLIN, 0};
      if (::poll(&poll_fd, 1, 10) <= 0) continue;
      const int socket = ::accept(listener_, nullptr, nullptr);
      if (socket < 0) continue;
      accepted_.push_back(socket);  // held open: the client sees a silent peer, not a close
      serve_(socket);
    }
  }

  std::function<void(int)> serve_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> accepted_;
  std::thread thread_;
};

class RunBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s.InstallHost("2.5.9999");
    s.MakeSigningKey();
    ASSERT_FALSE(s.public_key().empty());
    package = s.Pack("2.6.0");
    s.Publish(UpdateScenario::kBucketHk, kObjectKey, package);
    s.Publish(UpdateScenario::kBucketHk, std::string(kObjectKey) + ".sig", s.Sign(package, kObjectKey));
    package_size = ReadBytes(package).size();
    s.WriteRecord(2, 5, 9999, kEnglish);
  }

  // Seconds from the updater's start to the host's first run; -1 when the host never ran.
  double SecondsUntilTheHostRuns(qx::testing::Child& updater, std::chrono::steady_clock::time_point started) {
    if (!Eventually([&] { return std::filesystem::exists(s.Install("host-runs.log")); }, 60s)) return -1;
    (void)updater;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }

  void ExpectOldVersionKept() {
    EXPECT_TRUE(s.SameFile(s.Install("Quarrytone.exe"), BinPath("sample-host-2.5.9999")));
    RecordedVersion v = s.ReadVersion();
    EXPECT_EQ(v.major * 1000000 + v.minor * 10000 + v.build, 2059999);
  }

  UpdateScenario s;
  std::string package;
  size_t package_size = 0;
  double baseline_ = 0;
};

TEST_F(RunBudgetTest, AServerThatGivesNoVerdictLetsTheHostStartAtTheDeadline) {
  struct Case {
    const char* what;
    std::function<void(int)> serve;  // null: nothing listens
  };
  const Case cases[] = {
      {"refused", nullptr},
      {"silent", [](int) {}},
      {"half an offer",
       [](int socket) {
         MisbehavingServer::Send(socket, {0x09, 0x20, 2, 0, 0, 0, 6});
       }},
      {"a CloseNotice",
       [](int socket) {
         MisbehavingServer::Send(socket, {0x10, 0x20, 2, 0, 'n', 'o'});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(s.Install("host-runs.log"));
    std::unique_ptr<MisbehavingServer> server;
    int port = 0;
    if (c.serve) {
      server = std::make_unique<MisbehavingServer>(c.serve);
      port = server->port();
    } else {
      MisbehavingServer closed([](int) {});
      port = closed.port();  // released again when `closed` ends
    }
    s.UseUpdateServerPort(port);
    s.WriteUpdateIni("[run]\nverdict_timeout_s = 2\n");
    const auto started = std::chrono::steady_clock::now();
    std::unique_ptr<qx::testing::Child> updater = s.StartUpdater();
    const double seconds = SecondsUntilTheHostRuns(*updater, started);
    EXPECT_EQ(updater->WaitFor(30s).value_or(-1), 0);
    ASSERT_GE(seconds, 0) << "the host never started";
    // The deadline is 2 s; the margin covers a loaded machine, not a second wait.
    EXPECT_LT(seconds, 8.0);
    std::printf("[ %s ] host ran %.2f s after the start\n", c.what, seconds);
    EXPECT_EQ(s.HostRuns(), std::vector<std::string>{"2.5.9999"});
    ExpectOldVersionKept();
  }
}

TEST_F(RunBudgetTest, ATricklingStoreStartsTheHostAtTheBudgetAndTheNextStartInstallsWithoutFetching) {
  // About four seconds of download against a foreground budget of one.
  s.StartStore({"--throttle-bps", std::to_string(package_size / 4)});
  s.StartUpdateServer("2.6.0", package_size);
  s.WriteUpdateIni("[run]\nforeground_download_s = 1\n");
  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<qx::testing::Child> updater = s.StartUpdater("", true);
  const double seconds = SecondsUntilTheHostRuns(*updater, started);
  ASSERT_GE(seconds, 0) << "the host never started";
  EXPECT_LT(seconds, 8.0);
  EXPECT_FALSE(std::filesystem::exists(s.Install("2.6.0.BIN"))) << "the download should still be running";
  // The download completes while the host runs, and waits on disk.
  EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(s.Install("2.6.0.BIN")); }, 30s));
  s.ReleaseHost();
  EXPECT_EQ(updater->WaitFor(30s).value_or(-1), 0);
  EXPECT_EQ(ReadBytes(s.Install("2.6.0.BIN")), ReadBytes(package));
  ExpectOldVersionKept();

  // The next start installs it before the host starts, asking the store for its signature only.
  const std::string store_log = ReadText(s.Work("qxstore.log"));
  EXPECT_EQ(s.RunUpdater(), 0);
  const std::string second_run = ReadText(s.Work("qxstore.log")).substr(store_log.size());
  EXPECT_EQ(second_run.find("/6.0.BIN HTTP"), std::string::npos) << second_run;
  EXPECT_NE(second_run.find("/6.0.BIN.sig HTTP"), std::string::npos) << second_run;
  EXPECT_TRUE(s.SameFile(s.Install("Quarrytone.exe"), BinPath("sample-host-2.6.0")));
  EXPECT_EQ(s.HostRuns(), (std::vector<std::string>{"2.5.9999", "2.6.0"}));
  RecordedVersion v = s.ReadVersion();
  EXPECT_EQ(v.major * 1000000 + v.minor * 10000 + v.build, 2060000);
  EXPECT_FALSE(std::filesystem::exists(s.Install("2.6.0.BIN")));
}

TEST_F(RunBudgetTest, TheExitOfTheHostStopsABackgroundDownloadToBeContinued) {
  s.StartStore({"--throttle-bps", std::to_string(package_size / 20)});
  s.StartUpdateServer("2.6.0", package_size);
  s.WriteUpdateIni("[run]\nforeground_download_s = 1\n");
  std::unique_ptr<qx::testing::Child> updater = s.StartUpdater("", true);
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(s.Install("host-runs.log")); }, 30s));
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(s.Install("2.6.0.BIN.part")); }, 30s));
  s.ReleaseHost();
  EXPECT_EQ(updater->WaitFor(10s).value_or(-1), 0) << "the updater must end with the host";
  EXPECT_TRUE(std::filesystem::exists(s.Install("2.6.0.BIN.part")));
  EXPECT_TRUE(std::filesystem::exists(s.Install("2.6.0.BIN.resume")));
  EXPECT_FALSE(std::filesystem::exists(s.Install("2.6.0.BIN")));
  ExpectOldVersionKept();
  const std::string log = ReadText(s.Install("update.log"));
  EXPECT_NE(log.find("outcome=background"), std::string::npos) << log;
  EXPECT_NE(log.find("outcome=cancelled"), std::string::npos) << log;
}

// A port on loopback where nothing listens (bound once, then released).
int ClosedPort() {
  MisbehavingServer closed([](int) {});
  return closed.port();
}

// Seconds from the start to the host's first run for a run configured by `ini`; the log of the
// run in `log`.
double HostStartDelay(UpdateScenario& s, const std::string& ini, std::string* log) {
  std::filesystem::remove(s.Install("host-runs.log"));
  std::filesystem::remove(s.Install("update.log"));
  s.WriteUpdateIni(ini);
  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<qx::testing::Child> updater = s.StartUpdater();
  double seconds = -1;
  if (Eventually([&] { return std::filesystem::exists(s.Install("host-runs.log")); }, 60s)) {
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
  EXPECT_EQ(updater->WaitFor(30s).value_or(-1), 0);
  *log = ReadText(s.Install("update.log"));
  return seconds;
}

TEST_F(RunBudgetTest, AnUpdateServerThatCannotBeReachedCostsNoMoreThanARunWithoutUpdate) {
  // The verdict deadline is far off: only failing fast starts the host in time.
  const std::string budgets = "[run]\nverdict_timeout_s = 30\n";
  s.StartUpdateServer("2.5.9999", package_size);
  std::string log;
  const double no_update = HostStartDelay(s, budgets, &log);
  ASSERT_GE(no_update, 0) << "the host never started";
  EXPECT_NE(log.find("up to date: no version newer than the installed 2.05.9999 offered"), std::string::npos)
      << log;
  std::printf("[ no update ] host ran %.2f s after the start\n", no_update);

  struct Case {
    const char* what;
    std::string ini;
    const char* reason;
    const char* server;  // as the opening line names it
  };
  const Case cases[] = {
      {"refused", budgets + "[server]\nport = " + std::to_string(ClosedPort()) + "\n",
       "(refused, 1 attempt(s))", "server 127.0.0.1:"},
      {"no such host", budgets + "[server]\nhost = qx-update.invalid\n", "(no such host, 1 attempt(s))",
       "server qx-update.invalid:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const double seconds = HostStartDelay(s, c.ini, &log);
    ASSERT_GE(seconds, 0) << "the host never started";
    std::printf("[ %s ] host ran %.2f s after the start, %+.2f s against no update\n", c.what, seconds,
                seconds - no_update);
    // Generous for a loaded machine, and still far below the verdict deadline.
    EXPECT_LT(seconds, no_update + 5.0);
    EXPECT_NE(log.find("the update server cannot be reached " + std::string(c.reason)), std::string::npos)
        << log;
    EXPECT_NE(log.find(c.server), std::string::npos) << log;
    EXPECT_EQ(s.HostRuns(), std::vector<std::string>{"2.5.9999"});
    ExpectOldVersionKept();
  }
}

TEST_F(RunBudgetTest, ASessionRefusedAtTheStartGoesOnTryingAndFetchesTheUpdateWhileTheHostRuns) {
  const int port = ClosedPort();
  s.UseUpdateServerPort(port);
  s.StartStore();
  s.WriteUpdateIni("[run]\nverdict_timeout_s = 30\n");
  std::unique_ptr<qx::testing::Child> updater = s.StartUpdater("", true);
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(s.Install("host-runs.log")); }, 10s));
  // The server comes up while the host runs: the session's next attempt reaches it.
  s.ListenUpdateServerOn(port);
  s.StartUpdateServer("2.6.0", package_size);
  ASSERT_EQ(s.server_port(), port) << "the port was taken in between";
  EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(s.Install("2.6.0.BIN")); }, 30s));
  s.ReleaseHost();
  EXPECT_EQ(updater->WaitFor(30s).value_or(-1), 0);
  const std::string log = ReadText(s.Install("update.log"));
  EXPECT_NE(log.find("the update server cannot be reached (refused"), std::string::npos) << log;
  EXPECT_NE(log.find("outcome=late"), std::string::npos) << log;
  ExpectOldVersionKept();
}

TEST_F(RunBudgetTest, AStoreThatCannotBeReachedCostsAboutAsLittleAsARunWithoutUpdate) {
  // The offer is due; the store fails in each case before a byte of the update arrives.
  s.StartUpdateServer("2.6.0", package_size);
  const std::string budgets = "[run]\nverdict_timeout_s = 30\nforeground_download_s = 60\n";
  s.StartStore();
  std::string log;
  // The baseline: the same installation, its server offering nothing newer.
  {
    UpdateScenario up_to_date;
    up_to_date.InstallHost("2.5.9999");
    up_to_date.WriteRecord(2, 5, 9999, kEnglish);
    up_to_date.StartUpdateServer("2.5.9999", package_size);
    const double no_update = HostStartDelay(up_to_date, budgets, &log);
    ASSERT_GE(no_update, 0);
    baseline_ = no_update;
  }
  std::printf("[ no update ] host ran %.2f s after the start\n", baseline_);

  const std::string cert = s.Work("cert.pem"), key = s.Work("key.pem");
  const qx::testing::ChildRun openssl = qx::testing::RunToEnd(
      "openssl",
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
       "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
  ASSERT_EQ(openssl.exitCode, 0) << openssl.output;
  UpdateScenario tls_store_owner;
  tls_store_owner.StartStore({"--tls-cert", cert, "--tls-key", key});
  const std::string tls_endpoint = "https://127.0.0.1:" + std::to_string(tls_store_owner.store_port());

  struct Case {
    const char* what;
    std::string endpoint;
    const char* logged;
    double bound;  // seconds past the baseline: a generous bound, not a measure of speed
  };
  const Case cases[] = {
      {"store name without an address", "qx-store.invalid", "NameLookupError", 5.0},
      {"store with an untrusted certificate", tls_endpoint, "TlsVerificationFailed", 5.0},
      // Refused connections are retried, in the background once no byte has come for 3 s.
      {"store that refuses connections", "127.0.0.1:" + std::to_string(ClosedPort()), "ConnectionFailed",
       8.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string ini =
        budgets + "[storage]\nendpoint_cn = " + c.endpoint + "\nendpoint_hk = " + c.endpoint + "\n";
    const double seconds = HostStartDelay(s, ini, &log);
    ASSERT_GE(seconds, 0) << "the host never started";
    std::printf("[ %s ] host ran %.2f s after the start, %+.2f s against no update\n", c.what, seconds,
                seconds - baseline_);
    EXPECT_LT(seconds, baseline_ + c.bound) << log;
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(s.HostRuns(), std::vector<std::string>{"2.5.9999"});
    ExpectOldVersionKept();
  }
}

}  // namespace
}  // namespace qx
