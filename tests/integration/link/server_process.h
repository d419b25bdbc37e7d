// Runs qxserver as a child process on a free loopback port and reads its standard output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace qx::testing {

class ServerProcess {
 public:
  // Starts build/bin/qxserver with `arguments` after "--listen `listen`"; with
  // `with_errors` its standard error is read among the lines too. `launcher` is a command that
  // runs it (such as prlimit with its options), when given.
  explicit ServerProcess(const std::vector<std::string>& arguments, bool with_errors = false,
                         const std::string& listen = "127.0.0.1:0",
                         const std::vector<std::string>& launcher = {})
      : child_(launcher.empty() ? QX_BIN_DIR "/qxserver" : launcher[0],
               Launched(launcher, WithListen(listen, arguments)), Options(with_errors)) {
    const std::string first = ReadLine();
    const size_t colon = first.rfind(':');
    if (first.rfind("listening on ", 0) == 0 && colon != std::string::npos)
      port_ = static_cast<uint16_t>(std::stoi(first.substr(colon + 1)));
  }
  ~ServerProcess() { Stop(); }

  uint16_t port() const { return port_; }

  // The next line of standard output without its time stamp and line feed; "" at the end, or
  // when no line came within `limit_ms`. A line without the stamp comes whole.
  std::string ReadLine(int limit_ms = 30000) { return WithoutStamp(ReadStampedLine(limit_ms)); }

  // The next line as the server wrote it, time stamp and all.
  std::string ReadStampedLine(int limit_ms = 30000) {
    return child_.ReadLine(std::chrono::milliseconds(limit_ms));
  }

  // The next line that starts with `prefix` (the lines before it are skipped), or "".
  std::string ReadLineStartingWith(const std::string& prefix, int limit_ms = 30000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      const std::string line = ReadLine(static_cast<int>(left.count()));
      if (line.empty() || line.rfind(prefix, 0) == 0) return line;
    }
  }

  // "2027-01-03T14:40:02.123Z text" without its stamp: the text.
  static std::string WithoutStamp(const std::string& line) {
    const bool stamped =
        line.size() > 25 && line[4] == '-' && line[10] == 'T' && line[23] == 'Z' && line[24] == ' ';
    return stamped ? line.substr(25) : line;
  }

  pid_t pid() const { return child_.pid(); }

  // Asks the server to end and waits for it; its exit code.
  int Stop() { return child_.Stop(); }

  // Sends the server a signal (SIGHUP: reload).
  void Signal(int signal) { child_.Signal(signal); }

 private:
  static std::vector<std::string> WithListen(const std::string& listen,
                                             const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {"--listen", listen};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
  }
  static std::vector<std::string> Launched(const std::vector<std::string>& launcher,
                                           const std::vector<std::string>& arguments) {
    if (launcher.empty()) return arguments;
    std::vector<std::string> all(launcher.begin() + 1, launcher.end());
    all.push_back(QX_BIN_DIR "/qxserver");
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
  }
  static ChildOptions Options(bool with_errors) {
    ChildOptions options;
    options.output = Stream::kRead;
    if (with_errors) options.errors = Stream::kRead;
    return options;
  }

  Child child_;
  uint16_t port_ = 0;
};

}  // namespace qx::testing
