// A throwaway PostgreSQL server for tests: initdb into a temporary folder, postgres listening on
// 127.0.0.1 at a free port with its unix socket in that folder and trust authentication. Run as
// root, the server runs as "nobody" (PostgreSQL refuses root). Every wait is bounded.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "profile_store.h"

namespace qx::testing {

class PostgresServer {
 public:
  // The folder of initdb and postgres, or "" when PostgreSQL is not installed.
  static std::string BinaryFolder() {
    const std::string root = "/usr/lib/postgresql/";
    DIR* versions = opendir(root.c_str());
    if (versions == nullptr) return "";
    std::string found;
    for (dirent* entry; (entry = readdir(versions)) != nullptr;) {
      const std::string bin = root + entry->d_name + "/bin/";
      if (entry->d_name[0] != '.' && access((bin + "initdb").c_str(), X_OK) == 0 &&
          access((bin + "postgres").c_str(), X_OK) == 0) {
        found = bin;
      }
    }
    closedir(versions);
    return found;
  }

  // Creates the cluster and starts the server; ok() says whether it answers.
  PostgresServer() : bin_(BinaryFolder()) {
    if (bin_.empty()) return;
    char folder[] = "/tmp/qx_pg_XXXXXX";
    if (mkdtemp(folder) == nullptr) return;
    folder_ = folder;
    port_ = FreePort();
    if (getuid() == 0) AdoptUnprivilegedUser();
    if (Run({bin_ + "initdb", "-D", folder_ + "/data", "-U", "qx", "-A", "trust", "-E", "UTF8", "--locale=C",
             "--no-sync"}) != 0) {
      return;
    }
    Start();
  }
  ~PostgresServer() {
    Stop();
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

  bool ok() const { return ready_; }
  uint16_t port() const { return port_; }
  std::string url() const { return "postgresql://qx@127.0.0.1:" + std::to_string(port_) + "/postgres"; }

  // Starts the server on the cluster (again after Stop) and waits until it takes connections.
  bool Start() {
    server_ = Spawn({bin_ + "postgres", "-D", folder_ + "/data", "-h", "127.0.0.1", "-p",
                     std::to_string(port_), "-k", folder_, "-c", "fsync=off", "-c", "full_page_writes=off"},
                    folder_ + "/server.log");
    ready_ = server_ > 0 && WaitFor([this] { return Answers(); }, std::chrono::seconds(60));
    return ready_;
  }

  // The end of the server's log, for the message of a failed test.
  std::string LogTail() const {
    std::ifstream log(folder_ + "/server.log");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    return text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
  }

  // Fast shutdown: connections are cut, the server exits; SIGKILL if it does not within a minute.
  void Stop() {
    if (server_ <= 0) return;
    kill(server_, SIGINT);
    if (!WaitFor([this] { return waitpid(server_, nullptr, WNOHANG) == server_; },
                 std::chrono::seconds(60))) {
      kill(server_, SIGKILL);
      waitpid(server_, nullptr, 0);
    }
    server_ = -1;
    ready_ = false;
  }

 private:
  // A free port below Linux's ephemeral range (32768 and up), so that no client socket of the
  // test takes it while the server is stopped and it cannot be bound again.
  static uint16_t FreePort() {
    for (int attempt = 0; attempt < 200; ++attempt) {
      const uint16_t port = static_cast<uint16_t>(20000 + (getpid() * 31 + attempt * 997) % 12000);
      Fd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(port);
      if (::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return port;
    }
    LoopbackListener fallback;
    return fallback.port();
  }

  bool Answers() const {
    std::string error;
    return server::ConnectProfileStore(url(), &error) != nullptr;
  }

  void AdoptUnprivilegedUser() {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) return;
    uid_ = nobody->pw_uid;
    gid_ = nobody->pw_gid;
    if (chown(folder_.c_str(), uid_, gid_) != 0) uid_ = 0;
  }

  // Starts `arguments` in the folder, as the unprivileged user when there is one, with its output
  // in `log`.
  pid_t Spawn(std::vector<std::string> arguments, const std::string& log) const {
    const pid_t child = fork();
    if (child != 0) return child;
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    if (uid_ != 0 && (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0)) _exit(126);
    if (chdir(folder_.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }

  // Runs `arguments` to its end (at most two minutes); its exit status, or -1.
  int Run(std::vector<std::string> arguments) const {
    const pid_t child = Spawn(std::move(arguments), folder_ + "/initdb.log");
    if (child <= 0) return -1;
    int status = -1;
    if (!WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, std::chrono::minutes(2))) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string bin_;
  std::string folder_;
  uint16_t port_ = 0;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  pid_t server_ = -1;
  bool ready_ = false;
};

}  // namespace qx::testing
