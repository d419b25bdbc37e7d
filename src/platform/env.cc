/*
 * Implements the environment interface over the real machine, mostly by handing each call straight
 * to a free function of the platform layer. Waiting until a deadline is the exception: it is built
 * here from short sleeps or cancellable waits, with the monotonic clock read again after each one.
 * The implementing object holds no data of its own, and callers reach the one shared instance
 * through DefaultEnv.
 */
#include "platform/env.h"

#include <algorithm>

#include "platform/clock.h"

namespace qx::platform {
namespace {

// Milliseconds from `now` to `deadline`, rounded up so a wait never ends early.
uint32_t MillisUntil(int64_t now, int64_t deadline) {
  constexpr int64_t kLongestSlice = 1000LL * 1000000;  // re-reads the clock at least every second
  // Needs now < deadline, which WaitUntil checks first; a negative difference would become a huge
  // unsigned wait. With 1 ns left the result is 1 ms, and with 2.5 s left it is 1000 ms.
  return static_cast<uint32_t>((std::min(deadline - now, kLongestSlice) + 999999) / 1000000);
}

// The machine's services: each method is the per-service function of the same name.
class SystemEnv final : public Env {
 public:
  FileSystem& Files() override { return *DefaultFileSystem(); }

  int64_t NowNanos() override { return MonotonicNanos(); }
  // The platform:: prefix matters here and below: inside the class the bare name finds this method
  // first, so the call would recurse instead of reaching the free function.
  uint32_t TickCountMillis() override { return platform::TickCountMillis(); }
  int64_t UnixSeconds() override { return platform::UnixSeconds(); }
  void SleepMillis(uint32_t milliseconds) override { platform::SleepMillis(milliseconds); }
  bool WaitUntil(int64_t deadlineNanos, const CancelSignal* cancel) override {
    for (;;) {
      // Cancellation is tested before the clock, so a signal already cancelled gives true even
      // when the deadline has passed too.
      if (cancel != nullptr && cancel->IsCancelled()) return true;
      const int64_t now = MonotonicNanos();
      if (now >= deadlineNanos) return false;
      const uint32_t slice = MillisUntil(now, deadlineNanos);
      if (cancel == nullptr) {
        // With no signal nothing can interrupt the sleep, but the loop still goes by the clock,
        // not by the sum of the slices, to decide when the wait is over.
        platform::SleepMillis(slice);
      } else if (cancel->WaitFor(slice)) {
        // Returns at once on cancellation; a false from WaitFor only means this slice ran out, so
        // the loop compares the clock with the deadline again.
        return true;
      }
    }
  }

  bool InitializeSockets() override { return platform::InitializeSockets(); }
  SocketHandle CreateTcpSocket() override { return platform::CreateTcpSocket(); }
  bool ConnectIPv4(SocketHandle socket, const std::string& dotted_ipv4, uint16_t port) override {
    return platform::ConnectIPv4(socket, dotted_ipv4, port);
  }
  ConnectOutcome ConnectIPv4Within(SocketHandle socket, const std::string& dotted_ipv4, uint16_t port,
                                   uint32_t timeout_millis) override {
    return platform::ConnectIPv4Within(socket, dotted_ipv4, port, timeout_millis);
  }
  long SendSome(SocketHandle socket, const void* bytes, size_t length) override {
    return platform::SendSome(socket, bytes, length);
  }
  long ReceiveSome(SocketHandle socket, void* buffer, size_t length) override {
    return platform::ReceiveSome(socket, buffer, length);
  }
  void ShutdownSocket(SocketHandle socket) override { platform::ShutdownSocket(socket); }
  void CloseSocket(SocketHandle socket) override { platform::CloseSocket(socket); }
  bool ResolveIPv4(const std::string& host, std::string* dotted_ipv4) override {
    return platform::ResolveIPv4(host, dotted_ipv4);
  }

  HttpResponse StreamHttpRequest(const HttpRequest& request, const HttpTransferLimits& limits,
                                 HttpResponseReceiver& receiver, const CancelSignal* cancel) override {
    return platform::StreamHttpRequest(request, limits, receiver, cancel);
  }
  HttpResponse PerformHttpRequest(const HttpRequest& request, const HttpTransferLimits& limits,
                                  const CancelSignal* cancel) override {
    return platform::PerformHttpRequest(request, limits, cancel);
  }
  std::unique_ptr<WebPage> OpenWebPage(const std::string& url, const ProxyServer& proxy,
                                       const CancelSignal* cancel) override {
    return platform::OpenWebPage(url, proxy, cancel);
  }

  std::unique_ptr<ChildProcess> StartProgram(const std::string& path, const CpuSet& affinity) override {
    return platform::StartProgram(path, affinity);
  }
  void ExitProcess(int code) override { ExitProcessNow(code); }
  std::string WorkingDirectory() override { return platform::WorkingDirectory(); }
  bool HasDisplay() override { return platform::HasDisplay(); }

  std::unique_ptr<InstanceLock> TryLockFolder(const std::string& folder) override {
    return platform::TryLockFolder(folder);
  }
};

}  // namespace

Env& DefaultEnv() {
  // A local static is initialised once even if several threads make the first call together.
  // Holding a pointer means no destructor runs for the object at exit.
  static Env* const env = new SystemEnv;
  return *env;
}

}  // namespace qx::platform
