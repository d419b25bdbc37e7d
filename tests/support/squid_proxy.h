// squid on loopback for the proxy tests: its own configuration, password files and log in a
// folder of the test's, a free port, one authentication scheme (or none), and a hosts file so
// that names only the proxy can resolve reach loopback servers. Stopped when the object goes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace qx::testing {

class SquidProxy {
 public:
  // kNtlm: squid's test helper, which takes any user and password (the client's handshake is
  // what is tried).
  enum class Auth { kNone, kBasic, kDigest, kNtlm };
  static constexpr const char* kRealm = "corp";

  // Starts squid in `folder` asking for `auth` from `user` with `password`, resolving each of
  // `names` to 127.0.0.1 itself. False when it did not come up within ten seconds.
  bool Start(const std::filesystem::path& folder, Auth auth, const std::string& user,
             const std::string& password, const std::vector<std::string>& names) {
    folder_ = folder;
    port_ = FreeLoopbackPort();
    std::ofstream(folder / "hosts") << "127.0.0.1 localhost";
    for (const std::string& name : names) std::ofstream(folder / "hosts", std::ios::app) << " " << name;
    std::ofstream(folder / "hosts", std::ios::app) << "\n";
    std::ofstream config(folder / "squid.conf");
    config << "http_port 127.0.0.1:" << port_ << "\n"
           << "pid_filename " << (folder / "squid.pid").string() << "\n"
           << "cache deny all\ncache_mem 1 MB\ncache_store_log none\nshutdown_lifetime 0 seconds\n"
           << "access_log stdio:" << (folder / "access.log").string() << "\n"
           << "cache_log " << (folder / "cache.log").string() << "\n"
           << "coredump_dir " << folder.string() << "\n"
           << "hosts_file " << (folder / "hosts").string() << "\n"
           << "dns_nameservers 127.0.0.1\n";
    if (auth == Auth::kBasic) {
      if (!WriteBasicPasswords(folder / "basic.pw", user, password)) return false;
      config << "auth_param basic program /usr/lib/squid/basic_ncsa_auth " << (folder / "basic.pw").string()
             << "\nauth_param basic realm " << kRealm << "\n";
    } else if (auth == Auth::kDigest) {
      std::ofstream(folder / "digest.pw") << user << ":" << password << "\n";
      config << "auth_param digest program /usr/lib/squid/digest_file_auth "
             << (folder / "digest.pw").string() << "\nauth_param digest realm " << kRealm << "\n";
    } else if (auth == Auth::kNtlm) {
      config << "auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\n";
    }
    if (auth == Auth::kNone) {
      config << "http_access allow localhost\n";
    } else {
      config << "acl authed proxy_auth REQUIRED\nhttp_access allow authed\n";
    }
    config << "http_access deny all\n";
    config.close();
    // squid run by root works as its own user, which must reach the folder and its files.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
      std::filesystem::permissions(entry.path(), std::filesystem::perms::all,
                                   std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::permissions(folder, std::filesystem::perms::all, std::filesystem::perm_options::add,
                                 ignored);
    ChildOptions options;
    options.folder = folder.string();
    options.output = Stream::kLog;
    options.errors = Stream::kLog;
    options.log = (folder / "squid.out").string();
    options.die_with_parent = true;
    process_ = std::make_unique<Child>(
        "squid", std::vector<std::string>{"-N", "-f", (folder / "squid.conf").string()}, options);
    for (int i = 0; i < 200; ++i) {
      if (Accepts()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  int port() const { return port_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  // What squid logged of the requests it took ("TCP_DENIED/407 ... CONNECT name:port user ...").
  std::string AccessLog() const {
    std::ifstream in(folder_ / "access.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static int FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
  }

 private:
  // htpasswd's own file, written by htpasswd (apache2-utils).
  static bool WriteBasicPasswords(const std::filesystem::path& file, const std::string& user,
                                  const std::string& password) {
    ChildOptions quiet;
    quiet.output = Stream::kDiscard;
    quiet.errors = Stream::kDiscard;
    Child htpasswd("htpasswd", {"-c", "-b", "-m", file.string(), user, password}, quiet);
    return htpasswd.WaitFor(std::chrono::seconds(20)).value_or(-1) == 0;
  }

  bool Accepts() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
  }

  std::filesystem::path folder_;
  int port_ = 0;
  std::unique_ptr<Child> process_;
};

}  // namespace qx::testing
