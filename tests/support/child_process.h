// Starting the project's programs from tests: in a given folder, with a given environment,
// waited for with a time limit and killed when the test ends.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qx::testing {

class Child {
 public:
  // Starts `program` with `args` in `folder`. `unset` names environment variables to remove
  // (DISPLAY, for a headless updater). Standard output and error go to `log` when given.
  // `set` holds NAME=VALUE pairs added to the environment after `unset` (DISPLAY=:N for a
  // window on a virtual X server).
  Child(const std::string& program, const std::vector<std::string>& args, const std::string& folder,
        const std::vector<std::string>& unset = {"DISPLAY", "WAYLAND_DISPLAY"}, const std::string& log = "",
        const std::vector<std::string>& set = {}) {
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(folder.c_str()) != 0) _exit(126);
      for (const std::string& name : unset) unsetenv(name.c_str());
      for (const std::string& pair : set) {
        const size_t equals = pair.find('=');
        if (equals != std::string::npos) setenv(pair.substr(0, equals).c_str(), pair.c_str() + equals + 1, 1);
      }
      if (!log.empty()) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
          dup2(fd, 1);
          dup2(fd, 2);
          close(fd);
        }
      }
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
  }
  ~Child() { Kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The program's peak resident memory in KiB, once it has ended (and the programs it waited for).
  long peak_rss_kib() const { return peak_rss_kib_; }
  // Its processor time (user and system) in seconds, once it has ended.
  double cpu_seconds() const { return cpu_seconds_; }

  // The exit code once the program has ended within `limit`, or nothing while it still runs.
  std::optional<int> WaitFor(std::chrono::milliseconds limit) {
    if (exit_code_) return exit_code_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      struct rusage usage {};
      pid_t done = wait4(pid_, &status, WNOHANG, &usage);
      if (done == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        peak_rss_kib_ = usage.ru_maxrss;
        cpu_seconds_ = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                       (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        return exit_code_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void Signal(int signal) {
    if (!exit_code_ && pid_ > 0) kill(pid_, signal);
  }

  void Kill() {
    if (exit_code_ || pid_ <= 0) return;
    kill(pid_, SIGKILL);
    WaitFor(std::chrono::seconds(10));
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  long peak_rss_kib_ = 0;
  double cpu_seconds_ = 0;
};

// Polls `condition` every 10 ms for at most `limit`.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace qx::testing
