// A throwaway PostgreSQL server for tests: initdb into a temporary folder, postgres listening on
// 127.0.0.1 at a free port with its unix socket in that folder and trust authentication. Run as
// root, the server runs as "nobody" (PostgreSQL refuses root). Every wait is bounded.
#pragma once

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "loopback.h"
#include "profile_store.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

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

  // Creates the cluster and starts the server; ok() says whether it answers. A `durable` server
  // flushes every commit to disk as a production one does; the others skip it, for speed.
  explicit PostgresServer(bool durable = false) : bin_(BinaryFolder()), durable_(durable) {
    if (bin_.empty() || folder_.path().empty()) return;
    port_ = FreePort();
    if (getuid() == 0) AdoptUnprivilegedUser();
    if (Run({"-D", Path("data"), "-U", "qx", "-A", "trust", "-E", "UTF8", "--locale=C", "--no-sync"}) != 0)
      return;
    Start();
  }
  ~PostgresServer() { Stop(); }

  bool ok() const { return ready_; }
  uint16_t port() const { return port_; }
  std::string url() const { return "postgresql://qx@127.0.0.1:" + std::to_string(port_) + "/postgres"; }

  // Starts the server on the cluster (again after Stop) and waits until it takes connections.
  bool Start() {
    std::vector<std::string> arguments = {"-D", Path("data"),          "-h", "127.0.0.1",
                                          "-p", std::to_string(port_), "-k", folder_.path().string()};
    if (!durable_) arguments.insert(arguments.end(), {"-c", "fsync=off", "-c", "full_page_writes=off"});
    server_ = std::make_unique<Child>(bin_ + "postgres", arguments, Options(Path("server.log")));
    ready_ = server_->started() && WaitFor([this] { return Answers(); }, std::chrono::seconds(60));
    return ready_;
  }

  // The end of the server's log, for the message of a failed test.
  std::string LogTail() const {
    const std::string text = ReadText(Path("server.log"));
    return text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
  }

  // Fast shutdown: connections are cut, the server exits; SIGKILL if it does not within a minute.
  void Stop() {
    if (!server_) return;
    server_->Signal(SIGINT);
    if (!server_->WaitFor(std::chrono::seconds(60))) server_->Kill();
    server_.reset();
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

  // PostgreSQL refuses to run as root: the cluster's folder goes to "nobody", who runs it.
  void AdoptUnprivilegedUser() {
    const passwd* nobody = getpwnam("nobody");
    if (nobody != nullptr && chown(folder_.path().c_str(), nobody->pw_uid, nobody->pw_gid) == 0)
      user_ = "nobody";
  }

  std::string Path(const std::string& name) const { return folder_.File(name); }

  // In the folder, as the unprivileged user when there is one, with the output in `log`.
  ChildOptions Options(const std::string& log) const {
    ChildOptions options;
    options.folder = folder_.path().string();
    options.user = user_;
    options.output = Stream::kLog;
    options.errors = Stream::kLog;
    options.log = log;
    return options;
  }

  // Runs initdb with `arguments` to its end (at most two minutes); its exit code, or -1.
  int Run(const std::vector<std::string>& arguments) const {
    Child initdb(bin_ + "initdb", arguments, Options(Path("initdb.log")));
    return initdb.WaitFor(std::chrono::minutes(2)).value_or(-1);
  }

  const std::string bin_;
  const bool durable_;
  TempDir folder_;
  uint16_t port_ = 0;
  std::string user_;  // empty: the test's own
  std::unique_ptr<Child> server_;
  bool ready_ = false;
};

}  // namespace qx::testing
