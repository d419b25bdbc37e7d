// Runs qxserver as a child process on a free loopback port and reads its standard output.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace qx::test {

class ServerProcess {
 public:
  // Starts build/bin/qxserver with `arguments` after "--listen `listen`"; with
  // `with_errors` its standard error is read among the lines too.
  explicit ServerProcess(std::vector<std::string> arguments, bool with_errors = false,
                         const std::string& listen = "127.0.0.1:0") {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      if (with_errors) dup2(out[1], 2);
      close(out[0]);
      close(out[1]);
      std::vector<std::string> all = {QX_BIN_DIR "/qxserver", "--listen", listen};
      all.insert(all.end(), arguments.begin(), arguments.end());
      std::vector<char*> argv;
      for (std::string& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    output_ = out[0];
    std::string first = ReadLine();
    size_t colon = first.rfind(':');
    if (first.rfind("listening on ", 0) == 0 && colon != std::string::npos) port_ = static_cast<uint16_t>(std::stoi(first.substr(colon + 1)));
  }
  ~ServerProcess() {
    Stop();
    if (output_ >= 0) close(output_);
  }

  uint16_t port() const { return port_; }

  // The next line of standard output without its line feed; "" at the end, or when no line
  // came within `limit_ms`.
  std::string ReadLine(int limit_ms = 30000) {
    for (;;) {
      const size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      pollfd ready{output_, POLLIN, 0};
      if (output_ < 0 || poll(&ready, 1, limit_ms) <= 0) return "";
      char buffer[1024];
      const ssize_t got = read(output_, buffer, sizeof buffer);
      if (got <= 0) return "";
      pending_.append(buffer, static_cast<size_t>(got));
    }
  }

  // Sends SIGTERM and waits; returns the exit status.
  int Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string pending_;
  uint16_t port_ = 0;
};

}  // namespace qx::test
