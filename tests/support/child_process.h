// Starting programs from tests: in a given folder, with a given environment, as another user,
// their output read line by line or sent to a log, waited for with a time limit, stopped
// (SIGTERM, then SIGKILL) and killed when the test ends.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qx::testing {

// Where a child's standard output or standard error goes.
enum class Stream {
  kInherit,  // the test program's own
  kLog,      // appended to ChildOptions::log
  kRead,     // a pipe read by Child::ReadLine and Child::ReadAll
  kDiscard,  // /dev/null
};

struct ChildOptions {
  std::string folder;              // working folder; the test program's when empty
  std::vector<std::string> unset;  // environment variables removed
  std::vector<std::string> set;    // NAME=VALUE pairs added after `unset`
  Stream output = Stream::kInherit;
  Stream errors = Stream::kInherit;
  std::string log;
  bool die_with_parent = false;  // SIGTERM when the test program ends, however it ends
  // The user the program runs as, with that user's group and no others (a test run as root
  // starting a program that refuses root); the test program's own when empty.
  std::string user;
};

// Runs in `folder` without the variables that would open a window.
inline ChildOptions Headless(const std::string& folder) {
  ChildOptions options;
  options.folder = folder;
  options.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
  return options;
}

class Child {
 public:
  // Starts `program` (a path, or a name looked up in PATH) with `args`.
  Child(const std::string& program, const std::vector<std::string>& args, const ChildOptions& options = {}) {
    // Everything is built before the fork: the child calls only async-signal-safe functions.
    std::string path = program;
    if (program.find('/') == std::string::npos) path = SearchPath(program);
    std::vector<std::string> arguments = {program};
    arguments.insert(arguments.end(), args.begin(), args.end());
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string pair(*entry);
      bool removed = false;
      for (const std::string& name : options.unset)
        removed |= pair.compare(0, name.size() + 1, name + "=") == 0;
      for (const std::string& added : options.set) {
        const size_t equals = added.find('=');
        removed |= equals != std::string::npos && pair.compare(0, equals + 1, added, 0, equals + 1) == 0;
      }
      if (!removed) environment.push_back(pair);
    }
    environment.insert(environment.end(), options.set.begin(), options.set.end());
    std::vector<char*> argv, envp;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    const passwd* account = options.user.empty() ? nullptr : ::getpwnam(options.user.c_str());
    if (!options.user.empty() && account == nullptr) return;
    const bool switch_user = account != nullptr;
    const uid_t uid = switch_user ? account->pw_uid : 0;
    const gid_t gid = switch_user ? account->pw_gid : 0;

    const bool reads = options.output == Stream::kRead || options.errors == Stream::kRead;
    int pipe_ends[2] = {-1, -1};
    if (reads && ::pipe2(pipe_ends, O_CLOEXEC) != 0) return;
    const int log = options.log.empty()
                        ? -1
                        : ::open(options.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // First: a change of user clears the parent-death signal.
      if (switch_user && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
        ::_exit(126);
      if (options.die_with_parent) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(126);
      }
      if (!options.folder.empty() && ::chdir(options.folder.c_str()) != 0) ::_exit(126);
      const Stream streams[2] = {options.output, options.errors};
      for (int fd = 1; fd <= 2; ++fd) {
        switch (streams[fd - 1]) {
          case Stream::kInherit:
            break;
          case Stream::kLog:
            if (log >= 0) ::dup2(log, fd);
            break;
          case Stream::kRead:
            ::dup2(pipe_ends[1], fd);
            break;
          case Stream::kDiscard:
            if (null >= 0) ::dup2(null, fd);
            break;
        }
      }
      ::execve(path.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    if (log >= 0) ::close(log);
    if (null >= 0) ::close(null);
    if (reads) {
      ::close(pipe_ends[1]);
      output_ = pipe_ends[0];
    }
  }
  ~Child() {
    Kill();
    CloseOutput();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // The program's peak resident memory in KiB, once it has ended (and the programs it waited for).
  long peak_rss_kib() const { return peak_rss_kib_; }
  // Its processor time (user and system) in seconds, once it has ended.
  double cpu_seconds() const { return cpu_seconds_; }

  // The next line read from the program without its line feed; nothing at the end of its
  // output, or when no whole line came within `limit`.
  std::optional<std::string> NextLine(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      if (!ReadSome(deadline)) return std::nullopt;
    }
  }
  // The same, with "" for no line.
  std::string ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return NextLine(limit).value_or("");
  }
  // Everything the program writes until it closes its output, or until `limit`.
  std::string ReadAll(std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (ReadSome(deadline)) {
    }
    std::string all;
    all.swap(pending_);
    return all;
  }
  // Stops reading: later writes of the program find no reader.
  void CloseOutput() {
    if (output_ >= 0) ::close(output_);
    output_ = -1;
  }

  // The exit code once the program has ended within `limit` (128 + the signal when a signal
  // ended it), or nothing while it still runs.
  std::optional<int> WaitFor(std::chrono::milliseconds limit) {
    if (exit_code_ || pid_ <= 0) return exit_code_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      struct rusage usage {};
      const pid_t done = ::wait4(pid_, &status, WNOHANG, &usage);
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
    if (!exit_code_ && pid_ > 0) ::kill(pid_, signal);
  }

  // Asks the program to end (SIGTERM) and waits up to `grace`; then kills it. Its exit code.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(30)) {
    Signal(SIGTERM);
    if (!WaitFor(grace)) Kill();
    return exit_code_.value_or(-1);
  }

  void Kill() {
    if (exit_code_ || pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    WaitFor(std::chrono::seconds(10));
  }

 private:
  static std::string SearchPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= folders.size();) {
      size_t end = folders.find(':', start);
      if (end == std::string::npos) end = folders.size();
      const std::string candidate = folders.substr(start, end - start) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
    return name;
  }

  // Appends what the program wrote to `pending_`; false at the end of its output or past `deadline`.
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    if (output_ < 0) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{output_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t got = ::read(output_, buffer, sizeof buffer);
    if (got <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(got));
    return true;
  }

  pid_t pid_ = -1;
  int output_ = -1;
  std::string pending_;
  std::optional<int> exit_code_;
  long peak_rss_kib_ = 0;
  double cpu_seconds_ = 0;
};

// What a program that ran to its end wrote and how it ended.
struct ChildRun {
  int exitCode = -1;  // -1 when it did not end within the limit
  std::string output;
};

// Runs `program` to its end (at most `limit`) and collects its standard output, and its
// standard error too unless `errors` sends that elsewhere.
inline ChildRun RunToEnd(const std::string& program, const std::vector<std::string>& args,
                         Stream errors = Stream::kRead, const std::string& folder = "",
                         std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  ChildOptions options;
  options.folder = folder;
  options.output = Stream::kRead;
  options.errors = errors;
  Child child(program, args, options);
  ChildRun run;
  run.output = child.ReadAll(limit);
  run.exitCode = child.WaitFor(std::chrono::seconds(10)).value_or(-1);
  return run;
}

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
