// Runs qxserver as a child process on a free loopback port and reads its standard output.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace qx::test {

class ServerProcess {
 public:
  // Starts build/bin/qxserver with `arguments` after "--listen 127.0.0.1:0".
  explicit ServerProcess(std::vector<std::string> arguments) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<std::string> all = {QX_BIN_DIR "/qxserver", "--listen", "127.0.0.1:0"};
      all.insert(all.end(), arguments.begin(), arguments.end());
      std::vector<char*> argv;
      for (std::string& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    output_ = fdopen(out[0], "r");
    std::string first = ReadLine();
    size_t colon = first.rfind(':');
    if (first.rfind("listening on ", 0) == 0 && colon != std::string::npos) port_ = static_cast<uint16_t>(std::stoi(first.substr(colon + 1)));
  }
  ~ServerProcess() {
    Stop();
    if (output_) fclose(output_);
  }

  uint16_t port() const { return port_; }

  // The next line of standard output without its line feed; "" at the end.
  std::string ReadLine() {
    if (!output_) return "";
    char line[1024];
    if (!fgets(line, sizeof line, output_)) return "";
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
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
  FILE* output_ = nullptr;
  uint16_t port_ = 0;
};

}  // namespace qx::test
