// The machine's services with the clock replaced by a FakeClock and, where a test says so, a web
// page or a program start of its own. Everything not replaced is the real service.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/cancel.h"
#include "platform/env.h"
#include "support/fake_clock.h"

namespace qx::testing {

// A page whose server accepted the request and never sends a byte: every read waits until the
// page's cancel signal fires, then fails (at most FakeClock::kStuckLimit of real time).
class SilentWebPage : public platform::WebPage {
 public:
  explicit SilentWebPage(const platform::CancelSignal* cancel) : cancel_(cancel) {}
  size_t Read(char*, size_t) override {
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(FakeClock::kStuckLimit);
    if (cancel_ == nullptr || !cancel_->WaitFor(static_cast<uint32_t>(limit.count())))
      ADD_FAILURE() << "a silent page was read without a cancel to end it";
    failed_ = true;
    return 0;
  }
  bool Failed() const override { return failed_; }

 private:
  const platform::CancelSignal* cancel_;
  bool failed_ = false;
};

// A page held in memory, answering `body` at once.
class FixedWebPage : public platform::WebPage {
 public:
  explicit FixedWebPage(std::string body) : body_(std::move(body)) {}
  size_t Read(char* buffer, size_t length) override {
    const size_t count = std::min(length, body_.size() - at_);
    body_.copy(buffer, count, at_);
    at_ += count;
    return count;
  }

 private:
  std::string body_;
  size_t at_ = 0;
};

class FakeEnv : public platform::EnvWrapper {
 public:
  using PageOpener = std::function<std::unique_ptr<platform::WebPage>(const std::string& url,
                                                                      const platform::CancelSignal*)>;
  using ProgramStarter = std::function<std::unique_ptr<platform::ChildProcess>(
      const std::string& path, const platform::CpuSet& affinity)>;

  explicit FakeEnv(FakeClock::Mode mode = FakeClock::Mode::kSleepsAdvance)
      : EnvWrapper(platform::DefaultEnv()), clock(mode) {}

  FakeClock clock;
  // Set before the code under test runs; unset: the real service.
  PageOpener openWebPage;
  ProgramStarter startProgram;
  // Added to the real wall clock: a machine whose date is off.
  int64_t wallClockOffsetSeconds = 0;

  int64_t NowNanos() override { return clock.NowNanos(); }
  uint32_t TickCountMillis() override { return static_cast<uint32_t>(clock.NowMillis()); }
  int64_t UnixSeconds() override { return EnvWrapper::UnixSeconds() + wallClockOffsetSeconds; }
  void SleepMillis(uint32_t milliseconds) override { clock.SleepMillis(milliseconds); }
  bool WaitUntil(int64_t deadlineNanos, const platform::CancelSignal* cancel) override {
    return clock.WaitUntil(deadlineNanos, cancel);
  }

  std::unique_ptr<platform::WebPage> OpenWebPage(const std::string& url, const platform::ProxyServer& proxy,
                                                 const platform::CancelSignal* cancel) override {
    return openWebPage ? openWebPage(url, cancel) : EnvWrapper::OpenWebPage(url, proxy, cancel);
  }
  std::unique_ptr<platform::ChildProcess> StartProgram(const std::string& path,
                                                       const platform::CpuSet& affinity) override {
    return startProgram ? startProgram(path, affinity) : EnvWrapper::StartProgram(path, affinity);
  }
};

}  // namespace qx::testing
