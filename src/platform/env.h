// The operating system's services behind one interface: files, time, sockets, HTTP, web pages,
// processes and the installation lock. The run and the session reach the OS only through an
// Env handed to them, so a test replaces any service (a clock that moves only when told, a page
// that never answers, a host that cannot start) and runs the real sequence in-process.
//
// DefaultEnv() is the machine itself, over the per-service headers beside this one. An Env is
// shared by every thread of a run and must outlive them all, including the detached session and
// page threads; every method may be called from any thread. The Env starts no threads of its
// own: whoever calls a method owns the thread it blocks.
//
// Not here: the window and text services (window.h, text.h; tied to the thread that opens the
// window), the processor topology (cpu.h) and the cryptography (crypto.h, signing.h), which
// compute rather than wait on the outside world.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/cancel.h"
#include "platform/fs.h"
#include "platform/http_client.h"
#include "platform/instance_lock.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/web_page.h"

namespace qx::platform {

class Env {
 public:
  virtual ~Env() = default;

  // Files: every read and write of the installation folder.
  virtual FileSystem& Files() = 0;

  // Time. One monotonic clock serves every deadline of a run; waits are measured on it.
  // Nanoseconds since an arbitrary origin.
  virtual int64_t NowNanos() = 0;
  int64_t NowMillis() { return NowNanos() / 1000000; }
  // Milliseconds since the system started, wrapping at 2^32 (seeds the settings file's cipher).
  virtual uint32_t TickCountMillis() = 0;
  // The wall clock, in seconds since 1970 UTC: the date a signed request carries.
  virtual int64_t UnixSeconds() = 0;
  virtual void SleepMillis(uint32_t milliseconds) = 0;
  // Waits until the clock reaches `deadlineNanos` or `cancel` (when set) is cancelled. True when
  // cancelled (also when it already was); false once the deadline has passed.
  virtual bool WaitUntil(int64_t deadlineNanos, const CancelSignal* cancel) = 0;
  bool WaitFor(uint32_t milliseconds, const CancelSignal* cancel) {
    return WaitUntil(NowNanos() + int64_t{milliseconds} * 1000000, cancel);
  }

  // Sockets: the blocking IPv4 TCP connection of the update-server session (see net.h).
  virtual bool InitializeSockets() = 0;
  virtual SocketHandle CreateTcpSocket() = 0;
  virtual bool ConnectIPv4(SocketHandle socket, const std::string& dotted_ipv4, uint16_t port) = 0;
  virtual ConnectOutcome ConnectIPv4Within(SocketHandle socket, const std::string& dotted_ipv4, uint16_t port,
                                           uint32_t timeout_millis) = 0;
  virtual long SendSome(SocketHandle socket, const void* bytes, size_t length) = 0;
  virtual long ReceiveSome(SocketHandle socket, void* buffer, size_t length) = 0;
  virtual void ShutdownSocket(SocketHandle socket) = 0;
  virtual void CloseSocket(SocketHandle socket) = 0;
  virtual bool ResolveIPv4(const std::string& host, std::string* dotted_ipv4) = 0;

  // HTTP: the object store's requests (see http_client.h); the caller's thread carries the
  // transfer.
  virtual HttpResponse StreamHttpRequest(const HttpRequest& request, const HttpTransferLimits& limits,
                                         HttpResponseReceiver& receiver, const CancelSignal* cancel) = 0;
  virtual HttpResponse PerformHttpRequest(const HttpRequest& request, const HttpTransferLimits& limits,
                                          const CancelSignal* cancel) = 0;
  // Web pages: the address-echo pages (see web_page.h).
  virtual std::unique_ptr<WebPage> OpenWebPage(const std::string& url, const ProxyServer& proxy,
                                               const CancelSignal* cancel) = 0;

  // Processes: the host application, this process's end, its working directory and display.
  virtual std::unique_ptr<ChildProcess> StartProgram(const std::string& path, const CpuSet& affinity) = 0;
  // The real one never returns (see ExitProcessNow); a stand-in may.
  virtual void ExitProcess(int code) = 0;
  virtual std::string WorkingDirectory() = 0;
  virtual bool HasDisplay() = 0;

  // The single-instance lock of an installation folder (see instance_lock.h).
  virtual std::unique_ptr<InstanceLock> TryLockFolder(const std::string& folder) = 0;
};

// The machine's own services. Never destroyed, so detached threads may use it to the end.
Env& DefaultEnv();

// Forwards every call to another Env; a stand-in derives from it and overrides what it replaces.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& target) : target_(target) {}
  Env& target() const { return target_; }

  FileSystem& Files() override { return target_.Files(); }

  int64_t NowNanos() override { return target_.NowNanos(); }
  uint32_t TickCountMillis() override { return target_.TickCountMillis(); }
  int64_t UnixSeconds() override { return target_.UnixSeconds(); }
  void SleepMillis(uint32_t milliseconds) override { target_.SleepMillis(milliseconds); }
  bool WaitUntil(int64_t deadlineNanos, const CancelSignal* cancel) override {
    return target_.WaitUntil(deadlineNanos, cancel);
  }

  bool InitializeSockets() override { return target_.InitializeSockets(); }
  SocketHandle CreateTcpSocket() override { return target_.CreateTcpSocket(); }
  bool ConnectIPv4(SocketHandle socket, const std::string& dotted_ipv4, uint16_t port) override {
    return target_.ConnectIPv4(socket, dotted_ipv4, port);
  }
  ConnectOutcome ConnectIPv4Within(SocketHandle socket, const std::string& dotted_ipv4, uint16_t port,
                                   uint32_t timeout_millis) override {
    return target_.ConnectIPv4Within(socket, dotted_ipv4, port, timeout_millis);
  }
  long SendSome(SocketHandle socket, const void* bytes, size_t length) override {
    return target_.SendSome(socket, bytes, length);
  }
  long ReceiveSome(SocketHandle socket, void* buffer, size_t length) override {
    return target_.ReceiveSome(socket, buffer, length);
  }
  void ShutdownSocket(SocketHandle socket) override { target_.ShutdownSocket(socket); }
  void CloseSocket(SocketHandle socket) override { target_.CloseSocket(socket); }
  bool ResolveIPv4(const std::string& host, std::string* dotted_ipv4) override {
    return target_.ResolveIPv4(host, dotted_ipv4);
  }

  HttpResponse StreamHttpRequest(const HttpRequest& request, const HttpTransferLimits& limits,
                                 HttpResponseReceiver& receiver, const CancelSignal* cancel) override {
    return target_.StreamHttpRequest(request, limits, receiver, cancel);
  }
  HttpResponse PerformHttpRequest(const HttpRequest& request, const HttpTransferLimits& limits,
                                  const CancelSignal* cancel) override {
    return target_.PerformHttpRequest(request, limits, cancel);
  }
  std::unique_ptr<WebPage> OpenWebPage(const std::string& url, const ProxyServer& proxy,
                                       const CancelSignal* cancel) override {
    return target_.OpenWebPage(url, proxy, cancel);
  }

  std::unique_ptr<ChildProcess> StartProgram(const std::string& path, const CpuSet& affinity) override {
    return target_.StartProgram(path, affinity);
  }
  void ExitProcess(int code) override { target_.ExitProcess(code); }
  std::string WorkingDirectory() override { return target_.WorkingDirectory(); }
  bool HasDisplay() override { return target_.HasDisplay(); }

  std::unique_ptr<InstanceLock> TryLockFolder(const std::string& folder) override {
    return target_.TryLockFolder(folder);
  }

 private:
  Env& target_;
};

}  // namespace qx::platform
