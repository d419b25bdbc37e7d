// The shared run state: the few process-wide values through which the updater's threads tell
// each other where the run stands. Written by one side and read by the other without waiting.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace qx {

// UpdateState values.
constexpr int32_t kUpdateChecking = 1;
constexpr int32_t kUpdateNotDue = 0;
constexpr int32_t kUpdateDue = 2;
constexpr int32_t kUpdateEnded = -1;

// WindowState values.
constexpr int32_t kWindowIdle = 0;
constexpr int32_t kWindowRunning = 1;
constexpr int32_t kWindowEnd = -1;

constexpr size_t kStatusLineSize = 128;
constexpr size_t kPackageKeySize = 64;

// The status message of the window, 8-bit text (ASCII or GBK). Every write replaces it whole and
// every read copies it whole under one lock, so a frame never draws a mixture of two messages.
class StatusLine {
 public:
  // Copies `text` (cut to 127 bytes) and its terminating zero.
  void Set(const char* text);
  // Copies the current text with its terminating zero into `out`.
  void CopyTo(char (&out)[kStatusLineSize]) const;

 private:
  mutable std::mutex lock_;
  char text_[kStatusLineSize] = {};
};

struct Version {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
};

struct RunState {
  // 1 checking, 0 no update, 2 updating, -1 installation ended. Stored with release, read
  // with acquire: whoever reads 2 also sees OfferedVersion, PackageKey and ExpectedPackageSize.
  std::atomic<int32_t> UpdateState{kUpdateChecking};
  // 1 while the window loop runs; -1 ends it. The worker stores -1 with release after the
  // settings are saved, so the host application starts only after that.
  std::atomic<int32_t> WindowState{kWindowIdle};
  StatusLine statusLine;
  std::atomic<float> ExpectedPackageSize{-1.0f};
  std::atomic<float> ReceivedBytes{0.0f};
  // Object key of the package, "qx/%u/%u.%u.BIN"; written before UpdateState = 2.
  char PackageKey[kPackageKeySize] = {};
  // The version the update server offered; written before UpdateState = 2. The settings
  // record takes it only after a successful installation.
  Version OfferedVersion;
};

// The one run state of the process.
RunState& TheRunState();

// Puts the run state back to its start values (tests run several sequences in one process).
void ResetRunState();

}  // namespace qx
