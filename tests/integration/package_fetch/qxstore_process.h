// Runs qxstore as a child process on a loopback port chosen by the system.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "support/child_process.h"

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
  // report its port within 30 seconds. Its standard error goes to a fresh `log_path`.
  // With `secretInEnvironment` false the secret must come from `extra`.
  bool Start(const std::string& root, const std::string& log_path, const std::vector<std::string>& extra = {},
             bool secretInEnvironment = true) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0",     "--root",
                                     root,       "--access-key-id", kStoreKeyId};
    args.insert(args.end(), extra.begin(), extra.end());
    ChildOptions options;
    options.unset = {"QXSTORE_ACCESS_KEY_SECRET"};
    if (secretInEnvironment) options.set = {std::string("QXSTORE_ACCESS_KEY_SECRET=") + kStoreSecret};
    options.output = Stream::kRead;
    options.errors = Stream::kLog;
    options.log = log_path;
    std::error_code ignored;
    std::filesystem::remove(log_path, ignored);
    child_ = std::make_unique<Child>(QX_BIN_DIR "/qxstore", args, options);
    const std::string line = child_->ReadLine(std::chrono::seconds(30));
    // Nothing reads its standard output after the port.
    child_->CloseOutput();
    const std::string prefix = "listening on 127.0.0.1:";
    if (line.compare(0, prefix.size(), prefix) != 0) return false;
    port_ = std::atoi(line.c_str() + prefix.size());
    return port_ > 0;
  }

  void Stop() { child_.reset(); }

  int port() const { return port_; }
  std::string PathStyleEndpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string VirtualHostEndpoint() const { return "localhost:" + std::to_string(port_); }

 private:
  std::unique_ptr<Child> child_;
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
