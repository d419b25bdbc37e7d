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
  // `with_errors` its standard error is read among the lines too.
  explicit ServerProcess(const std::vector<std::string>& arguments, bool with_errors = false,
                         const std::string& listen = "127.0.0.1:0")
      : child_(QX_BIN_DIR "/qxserver", WithListen(listen, arguments), Options(with_errors)) {
    const std::string first = ReadLine();
    const size_t colon = first.rfind(':');
    if (first.rfind("listening on ", 0) == 0 && colon != std::string::npos)
      port_ = static_cast<uint16_t>(std::stoi(first.substr(colon + 1)));
  }
  ~ServerProcess() { Stop(); }

  uint16_t port() const { return port_; }

  // The next line of standard output without its line feed; "" at the end, or when no line
  // came within `limit_ms`.
  std::string ReadLine(int limit_ms = 30000) { return child_.ReadLine(std::chrono::milliseconds(limit_ms)); }

  // Asks the server to end and waits for it; its exit code.
  int Stop() { return child_.Stop(); }

 private:
  static std::vector<std::string> WithListen(const std::string& listen,
                                             const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {"--listen", listen};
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
