// Runs of Update.exe with its window on a virtual X server, where no verdict ever comes: the
// update server stays silent, refuses the connection, or says goodbye before any offer. With the
// verdict deadline off (verdict_timeout_s = 0) the window stays until the user closes it; then
// the installed host application starts, the run ends with 0 and nothing in the installation
// folder has changed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "link/wire.h"
#include "support/update_scenario.h"
#include "support/x11_probe.h"
#include "ui/progress_frame.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using qx::testing::BinPath;
using qx::testing::Eventually;
using qx::testing::ReadBytes;
using qx::testing::UpdateScenario;
using qx::testing::X11Probe;
using qx::testing::Xvfb;

constexpr int32_t kEnglish = 1033;

// A TCP socket on a free loopback port. Listening, it accepts; bound but not listening, every
// connection attempt to it is refused, and the port stays ours for the whole test.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(bool listening) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        (listening && listen(fd_, 4) != 0)) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackSocket() { close(fd_); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// An update server of the test's own: takes one client and its Hello, then either says nothing
// at all or sends a CloseNotice before any offer and waits for the client to hang up.
class ScriptedUpdateServer {
 public:
  enum class Script { kSilent, kCloseNotice };

  explicit ScriptedUpdateServer(Script script) : socket_(true), script_(script) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedUpdateServer() {
    stop_ = true;
    thread_.join();
  }

  int port() const { return socket_.port(); }
  bool hello_received() const { return hello_received_; }
  bool client_hung_up() const { return client_hung_up_; }

 private:
  // Waits at most 100 ms for `fd` to be readable, so the thread notices `stop_`.
  static bool Readable(int fd) {
    pollfd wait{fd, POLLIN, 0};
    return poll(&wait, 1, 100) > 0;
  }

  void Serve() {
    int client = -1;
    while (!stop_ && client < 0) {
      if (Readable(socket_.fd())) client = accept(socket_.fd(), nullptr, nullptr);
    }
    if (client < 0) return;
    size_t have = 0;
    uint8_t buffer[4096];
    while (!stop_) {
      if (!Readable(client)) continue;
      const ssize_t got = recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) {
        client_hung_up_ = true;
        break;
      }
      have += static_cast<size_t>(got);
      if (have >= kHelloSize && !hello_received_) {
        hello_received_ = true;
        if (script_ == Script::kCloseNotice) {
          const std::vector<uint8_t> notice = EncodeCloseNotice({'b', 'y', 'e'});
          send(client, notice.data(), notice.size(), MSG_NOSIGNAL);
        }
      }
    }
    close(client);
  }

  LoopbackSocket socket_;
  Script script_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> hello_received_{false};
  std::atomic<bool> client_hung_up_{false};
  std::thread thread_;
};

struct FileStamp {
  std::vector<uint8_t> bytes;
  ino_t inode = 0;
  int64_t modified = 0;  // nanoseconds

  static FileStamp Of(const std::string& path) {
    FileStamp stamp;
    stamp.bytes = ReadBytes(path);
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
      stamp.inode = info.st_ino;
      stamp.modified = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    }
    return stamp;
  }
  bool operator==(const FileStamp& other) const {
    return bytes == other.bytes && inode == other.inode && modified == other.modified;
  }
};

Xvfb* g_server = nullptr;
bool g_server_up = false;

// An installation at 2.5.9999 whose update server never gives a verdict.
class UpdateWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_server = new Xvfb();
    g_server_up = g_server->Start(1024, 768);
  }
  static void TearDownTestSuite() {
    delete g_server;
    g_server = nullptr;
  }

  void SetUp() override {
    if (!g_server_up) GTEST_SKIP() << "Xvfb is not installed or did not start";
    s.InstallHost("2.5.9999");
    s.MakeSigningKey();
    s.WriteRecord(2, 5, 9999, kEnglish);
  }

  // Starts the updater against the update server on `port` and waits for its window.
  void StartUpdaterWithWindow(int port) {
    if (!s.store()) s.StartStore();
    s.UseUpdateServerPort(port);
    s.WriteUpdateIni("[run]\nverdict_timeout_s = 0\n");
    updater = s.StartUpdater(g_server->display());
    probe = std::make_unique<X11Probe>(g_server->display());
    ASSERT_TRUE(probe->connected());
    ASSERT_TRUE(Eventually(
        [&] {
          window = probe->FindWindowByTitle(kWindowTitle);
          return window != 0 && probe->WindowGeometry(window).viewable;
        },
        60s))
        << "the progress window did not appear";
    // The updater writes config.cfg back once as it loads it, before the window opens; from
    // here on, without a verdict, nothing may write it again.
    settings_before = FileStamp::Of(s.Install("config.cfg"));
    ASSERT_FALSE(settings_before.bytes.empty());
  }

  // With no verdict, the window stays and nothing has been started or written.
  void ExpectStillWaiting() {
    EXPECT_FALSE(updater->WaitFor(0ms).has_value()) << "the updater ended without the window being closed";
    EXPECT_TRUE(probe->WindowGeometry(window).viewable);
    EXPECT_TRUE(s.HostRuns().empty()) << "the host started while the window was open";
    EXPECT_TRUE(FileStamp::Of(s.Install("config.cfg")) == settings_before);
  }

  // Closes the window as the user does and checks the end of the run.
  void CloseWindowAndExpectOldHostStarted() {
    probe->SendClose(window);
    probe->Sync();
    EXPECT_EQ(updater->WaitFor(60s), std::optional<int>(0));
    EXPECT_EQ(s.HostRuns(), std::vector<std::string>{"2.5.9999"});
    EXPECT_TRUE(s.SameFile(s.Install("Quarrytone.exe"), BinPath("sample-host-2.5.9999")));
    EXPECT_FALSE(std::filesystem::exists(s.Install("prev")));
    EXPECT_TRUE(FileStamp::Of(s.Install("config.cfg")) == settings_before) << "config.cfg was rewritten";
    const qx::testing::RecordedVersion version = s.ReadVersion();
    EXPECT_EQ(version.major * 1000000 + version.minor * 10000 + version.build, 2059999);
    EXPECT_TRUE(s.HostBytesKept());
    for (const auto& entry : std::filesystem::directory_iterator(s.Install(""))) {
      EXPECT_NE(entry.path().extension(), ".BIN") << entry.path();
      EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
  }

  UpdateScenario s;
  FileStamp settings_before;
  std::unique_ptr<qx::testing::Child> updater;
  std::unique_ptr<X11Probe> probe;
  unsigned long window = 0;
};

TEST_F(UpdateWindowTest, AServerThatNeverAnswersWaitsForTheUserToClose) {
  ScriptedUpdateServer server(ScriptedUpdateServer::Script::kSilent);
  ASSERT_NE(server.port(), 0);
  StartUpdaterWithWindow(server.port());
  ASSERT_TRUE(Eventually([&] { return server.hello_received(); }, 60s)) << "no Hello arrived";
  ExpectStillWaiting();
  CloseWindowAndExpectOldHostStarted();
}

TEST_F(UpdateWindowTest, AServerThatRefusesConnectionsWaitsForTheUserToClose) {
  LoopbackSocket refusing(false);
  ASSERT_NE(refusing.port(), 0);
  StartUpdaterWithWindow(refusing.port());
  // Refused attempts leave no trace outside the updater: give it time for several of them.
  std::this_thread::sleep_for(2s);
  ExpectStillWaiting();
  CloseWindowAndExpectOldHostStarted();
}

TEST_F(UpdateWindowTest, ACloseNoticeBeforeAnyOfferLeavesTheRunChecking) {
  ScriptedUpdateServer server(ScriptedUpdateServer::Script::kCloseNotice);
  ASSERT_NE(server.port(), 0);
  StartUpdaterWithWindow(server.port());
  ASSERT_TRUE(Eventually([&] { return server.client_hung_up(); }, 60s))
      << "the updater did not close its connection after the CloseNotice";
  ExpectStillWaiting();
  CloseWindowAndExpectOldHostStarted();
}

TEST_F(UpdateWindowTest, ClosingTheWindowDuringADownloadStartsTheOldHostAtOnceAndKeepsThePartialFile) {
  const std::string package = s.Pack("2.6.0");
  s.Publish(UpdateScenario::kBucketHk, "qx/2/6.0.BIN", package);
  s.Publish(UpdateScenario::kBucketHk, "qx/2/6.0.BIN.sig", s.Sign(package, "qx/2/6.0.BIN"));
  const size_t size = ReadBytes(package).size();
  s.StartStore({"--throttle-bps", std::to_string(size / 20)});  // about twenty seconds of download
  s.StartUpdateServer("2.6.0", size);
  StartUpdaterWithWindow(s.server_port());
  ASSERT_TRUE(Eventually(
      [&] {
        std::error_code missing;
        return std::filesystem::file_size(s.Install("2.6.0.BIN.part"), missing) > 0 && !missing;
      },
      30s))
      << "the download did not start";
  const auto closed = std::chrono::steady_clock::now();
  probe->SendClose(window);
  probe->Sync();
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(s.Install("host-runs.log")); }, 30s));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count();
  std::printf("host ran %.2f s after the window was closed\n", seconds);
  EXPECT_LT(seconds, 5.0) << "the host waited for the download";
  EXPECT_EQ(updater->WaitFor(30s), std::optional<int>(0));
  EXPECT_EQ(s.HostRuns(), std::vector<std::string>{"2.5.9999"});
  EXPECT_TRUE(s.SameFile(s.Install("Quarrytone.exe"), BinPath("sample-host-2.5.9999")));
  EXPECT_FALSE(std::filesystem::exists(s.Install("prev")));
  EXPECT_TRUE(std::filesystem::exists(s.Install("2.6.0.BIN.part"))) << "the partial file is kept";
  EXPECT_TRUE(std::filesystem::exists(s.Install("2.6.0.BIN.resume")));
  const qx::testing::RecordedVersion version = s.ReadVersion();
  EXPECT_EQ(version.major * 1000000 + version.minor * 10000 + version.build, 2059999);
}

}  // namespace
}  // namespace qx
