#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "platform/process.h"

extern char** environ;

namespace qx::platform {

namespace {

const char* CrashSignalName(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    default:
      return nullptr;
  }
}

// What waitpid's status says: an exit with its code, or an end by a signal (a crash when the
// signal is one of a fault).
ProgramEnd EndOfStatus(int status) {
  ProgramEnd end;
  if (WIFEXITED(status)) {
    end.exitCode = WEXITSTATUS(status);
    end.description = "exit code " + std::to_string(end.exitCode);
    return end;
  }
  end.exited = false;
  end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  end.exitCode = 128 + end.signal;
  const char* crash = CrashSignalName(end.signal);
  end.crashed = crash != nullptr;
  end.description = "signal " + std::to_string(end.signal);
  if (crash) end.description += std::string(" (") + crash + ")";
  return end;
}

class PosixChildProcess : public ChildProcess {
 public:
  explicit PosixChildProcess(pid_t pid) : pid_(pid) {}
  ~PosixChildProcess() override { Wait(); }

  int Wait() override {
    if (pid_ <= 0) return end_.exitCode;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    Reaped(status);
    return end_.exitCode;
  }

  ProgramEnd WaitForEnd() override {
    Wait();
    return end_;
  }

  bool WaitAtMost(uint32_t milliseconds, int* code) override {
    constexpr long kPollNanos = 5 * 1000 * 1000;
    for (uint64_t waited = 0; pid_ > 0; waited += kPollNanos / 1000000) {
      int status = 0;
      const pid_t reaped = waitpid(pid_, &status, WNOHANG);
      if (reaped == pid_) {
        Reaped(status);
        break;
      }
      if (reaped < 0 && errno != EINTR) return false;
      if (waited >= milliseconds) return false;
      const timespec pause{0, kPollNanos};
      nanosleep(&pause, nullptr);
    }
    *code = end_.exitCode;
    return true;
  }

  void Kill() override {
    if (pid_ > 0) kill(pid_, SIGKILL);
  }

 private:
  void Reaped(int status) {
    pid_ = 0;
    end_ = EndOfStatus(status);
  }

  pid_t pid_;
  ProgramEnd end_{true, -1, 0, false, "exit code -1"};
};

std::unique_ptr<ChildProcess> Start(const std::string& path, const std::string* argument,
                                    const CpuSet& affinity) {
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
    char* const argv[] = {const_cast<char*>(program.c_str()),
                          argument ? const_cast<char*>(argument->c_str()) : nullptr, nullptr};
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

}  // namespace

std::unique_ptr<ChildProcess> StartProgram(const std::string& path, const CpuSet& affinity) {
  return Start(path, nullptr, affinity);
}

std::unique_ptr<ChildProcess> StartProgramWithArgument(const std::string& path, const std::string& argument) {
  return Start(path, &argument, {});
}

std::string OwnExecutablePath() {
  char buffer[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer) return std::string();
  return std::string(buffer, static_cast<size_t>(length));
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
