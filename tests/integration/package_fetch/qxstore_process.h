// Runs qxstore as a child process on a loopback port chosen by the system.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace qx::testing {

constexpr const char* kStoreKeyId = "LTAI5tQxUpdater1";
constexpr const char* kStoreSecret = "Qx7sT0reS3cretForTestsOnly1234";

class QxStoreProcess {
 public:
  QxStoreProcess() = default;
  QxStoreProcess(const QxStoreProcess&) = delete;
  QxStoreProcess& operator=(const QxStoreProcess&) = delete;
  ~QxStoreProcess() { Stop(); }

  // Starts qxstore on 127.0.0.1 with the secret in its environment; false when it does not
  // report its port within 30 seconds.
  // With `secretInEnvironment` false the secret must come from `extra`.
  bool Start(const std::string& root, const std::string& log_path, const std::vector<std::string>& extra = {},
             bool secretInEnvironment = true) {
    std::vector<std::string> args = {QX_BIN_DIR "/qxstore", "--listen", "127.0.0.1:0", "--root", root,
                                     "--access-key-id",     kStoreKeyId};
    args.insert(args.end(), extra.begin(), extra.end());
    // Built before the fork: the child only calls async-signal-safe functions.
    std::vector<std::string> environment;
    if (secretInEnvironment) environment.push_back(std::string("QXSTORE_ACCESS_KEY_SECRET=") + kStoreSecret);
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::string(*entry).compare(0, 26, "QXSTORE_ACCESS_KEY_SECRET=") != 0)
        environment.emplace_back(*entry);
    }
    std::vector<char*> argv, envp;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (log >= 0) ::dup2(log, STDERR_FILENO);
      ::close(out[0]);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd poll_fd{out[0], POLLIN, 0};
      if (::poll(&poll_fd, 1, 200) <= 0) continue;
      char buffer[256];
      ssize_t got = ::read(out[0], buffer, sizeof buffer);
      if (got <= 0) break;
      line.append(buffer, static_cast<size_t>(got));
    }
    ::close(out[0]);
    const std::string prefix = "listening on 127.0.0.1:";
    if (line.compare(0, prefix.size(), prefix) != 0) return false;
    port_ = std::atoi(line.c_str() + prefix.size());
    return port_ > 0;
  }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  int port() const { return port_; }
  std::string PathStyleEndpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string VirtualHostEndpoint() const { return "localhost:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A loopback port with nothing listening on it (bound, then released).
inline int ClosedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace qx::testing
