#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/process.h"

extern char** environ;

namespace qx::platform {

namespace {

class PosixChildProcess : public ChildProcess {
 public:
  explicit PosixChildProcess(pid_t pid) : pid_(pid) {}
  ~PosixChildProcess() override { Wait(); }

  int Wait() override {
    if (pid_ <= 0) return exit_code_;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_code_;
  }

 private:
  pid_t pid_;
  int exit_code_ = -1;
};

}  // namespace

std::unique_ptr<ChildProcess> StartProgram(const std::string& path, const CpuSet& affinity) {
  // A path without a folder would be searched for by exec on some systems; pin it to "./".
  std::string program = path.find('/') == std::string::npos ? "./" + path : path;

  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  for (int cpu : affinity) {
    if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_SET(cpu, &cpus);
  }
  const bool restrict_cpus = !affinity.empty();

  // The child reports a failed exec through a close-on-exec pipe: an empty read means it ran.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return nullptr;
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) {
    close(report[0]);
    close(report[1]);
    return nullptr;
  }
  if (child == 0) {
    if (restrict_cpus) sched_setaffinity(0, sizeof cpus, &cpus);
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    execve(program.c_str(), argv, environ);
    int error = errno;
    ssize_t ignored = write(report[1], &error, sizeof error);
    (void)ignored;
    _exit(127);
  }
  close(report[1]);
  int error = 0;
  ssize_t got;
  do {
    got = read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  close(report[0]);

  auto process = std::make_unique<PosixChildProcess>(child);
  if (got != 0) return nullptr;  // exec failed; the child has exited and is reaped here
  return process;
}

void ExitProcessNow(int code) {
  std::fflush(nullptr);
  _exit(code);
}

std::string WorkingDirectory() {
  char buffer[PATH_MAX];
  return getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

bool HasDisplay() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (display && *display) || (wayland && *wayland);
}

}  // namespace qx::platform
