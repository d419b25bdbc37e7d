// Update.exe as a real process in a temporary installation folder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using qx::testing::Child;
using qx::testing::Eventually;
using qx::testing::Headless;
using qx::testing::ReadBytes;
using qx::testing::TempDir;
using qx::testing::WriteText;

const std::string kUpdater = std::string(QX_BIN_DIR) + "/Update.exe";

// An update server that takes connections (the kernel completes them) and never says a word.
class SilentServer {
 public:
  SilentServer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// An installation whose update server never answers and whose verdict has no deadline, so the
// updater stays in its run until it is stopped.
void PrepareSilentInstallation(const TempDir& dir, const SilentServer& server) {
  WriteText(dir.File("update.ini"),
            "[server]\nhost = 127.0.0.1\nport = " + std::to_string(server.port()) +
                "\n[settings_file]\nkey_text = 31415926\n[run]\nverdict_timeout_s = 0\n");
}

// The tests use this file as the sign that an updater has started. PrepareSilentInstallation
// writes only update.ini, so config.cfg can come only from the process under test.
bool SettingsFileExists(const TempDir& dir) { return std::filesystem::exists(dir.File("config.cfg")); }

TEST(RunProcessTest, ASecondUpdaterOfTheSameFolderEndsAtOnceAndTouchesNothing) {
  TempDir dir;
  SilentServer server;
  PrepareSilentInstallation(dir, server);
  Child first(kUpdater, {}, Headless(dir.path().string()));
  ASSERT_TRUE(Eventually([&] { return SettingsFileExists(dir); })) << "the first updater never started";
  std::vector<uint8_t> before = ReadBytes(dir.File("config.cfg"));

  Child second(kUpdater, {}, Headless(dir.path().string()));
  EXPECT_EQ(second.WaitFor(20s), 0);
  EXPECT_EQ(ReadBytes(dir.File("config.cfg")), before);
  EXPECT_FALSE(first.WaitFor(0ms).has_value()) << "the first updater must go on";
}

TEST(RunProcessTest, AnUpdaterOfAnotherFolderIsNotBlocked) {
  TempDir one, other;
  SilentServer server;
  PrepareSilentInstallation(one, server);
  PrepareSilentInstallation(other, server);
  Child first(kUpdater, {}, Headless(one.path().string()));
  ASSERT_TRUE(Eventually([&] { return SettingsFileExists(one); }));
  Child second(kUpdater, {}, Headless(other.path().string()));
  EXPECT_TRUE(Eventually([&] { return SettingsFileExists(other); }));
  EXPECT_FALSE(second.WaitFor(0ms).has_value());
}

TEST(RunProcessTest, WithoutConfigTheDefaultRecordIsCreated) {
  TempDir dir;
  SilentServer server;
  PrepareSilentInstallation(dir, server);
  Child updater(kUpdater, {}, Headless(dir.path().string()));
  ASSERT_TRUE(Eventually([&] { return SettingsFileExists(dir); }));
  updater.Kill();
  EXPECT_FALSE(ReadBytes(dir.File("config.cfg")).empty());
}

TEST(RunProcessTest, AFolderTheUpdaterCannotListStillStartsTheHost) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the updater as another user";
  TempDir dir;
  SilentServer server;
  PrepareSilentInstallation(dir, server);
  std::filesystem::copy_file(std::string(QX_BIN_DIR) + "/Update.exe", dir.File("Update.exe"));
  std::filesystem::copy_file(std::string(QX_BIN_DIR) + "/sample-host-2.5.9999", dir.File("Quarrytone.exe"));
  // Another owner's folder that others may enter but not list (0711).
  std::filesystem::permissions(dir.path(),
                               std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                   std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::replace);
  qx::testing::ChildOptions options = Headless(dir.path().string());
  options.user = "nobody";
  options.output = qx::testing::Stream::kLog;
  options.log = dir.File("../" + dir.path().filename().string() + ".out");
  Child updater(dir.File("Update.exe"), {}, options);
  EXPECT_EQ(updater.WaitFor(20s), 0) << "the run must end, not wait on a lock it cannot take";
  EXPECT_NE(qx::testing::ReadText(options.log).find("Quarrytone 2.5.9999 is running."), std::string::npos)
      << "the host must start";
  std::filesystem::remove(options.log);
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
}

}  // namespace
}  // namespace qx
