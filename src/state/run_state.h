// The shared run state: the few values through which the updater's threads tell each other where
// the run stands. One run owns one; its threads get it from the run, written by one side and read
// by the other without waiting.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "settings/version.h"

namespace qx {

// Where the update stands (the values are those of the host application's updater).
enum class UpdateStage : int32_t {
  kNotDue = 0,    // the server offered nothing newer
  kChecking = 1,  // no verdict yet
  kDue = 2,       // a newer version is being fetched and installed
  kEnded = -1,    // the installation has ended
};

// Where the window's loop stands.
enum class WindowStage : int32_t {
  kIdle = 0,
  kRunning = 1,
  kEnd = -1,  // ends the loop
};

constexpr size_t kStatusLineSize = 128;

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

// What one frame of the window draws from.
struct RunSnapshot {
  UpdateStage update = UpdateStage::kChecking;
  float receivedBytes = 0;
  float expectedPackageSize = -1;
  char statusLine[kStatusLineSize] = {};
};

// The update the server offered, as the session decoded it.
struct UpdateOffer {
  Version version;           // the settings record takes it only after a successful installation
  std::string key;           // object key of the package, "qx/%u/%u.%u.BIN"
  float announcedBytes = 0;  // the package's size as the offer announces it; bounds the download
};

struct RunState {
  // Stored with release, read with acquire: whoever reads kDue also sees `offer`.
  std::atomic<UpdateStage> UpdateState{UpdateStage::kChecking};
  // kRunning while the window loop runs; kEnd ends it.
  std::atomic<WindowStage> WindowState{WindowStage::kIdle};
  StatusLine statusLine;
  // The bar's scale and position, for display only: the size of whatever is being fetched (the
  // offer's size, a delta's) and the bytes of it on disk.
  std::atomic<float> ExpectedPackageSize{-1.0f};
  std::atomic<float> ReceivedBytes{0.0f};
  // Written once, before UpdateState = kDue, and read only after it.
  UpdateOffer offer;

  // How the session's attempts to reach the update server stand, written by its thread after
  // each attempt: how many were made, why the latest failed ("connected" once one succeeded),
  // and whether the network itself said that nothing can come (no such host, refused, no route)
  // while no attempt has connected.
  std::atomic<uint32_t> ConnectAttempts{0};
  StatusLine connectReason;
  std::atomic<bool> ServerUnreachable{false};

  // The values one frame draws from, each read once.
  RunSnapshot Snapshot() const;
};

}  // namespace qx
