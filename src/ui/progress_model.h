// The window's model: the percentage it shows, which the frame loop advances and the session
// resets when it announces an update.
#pragma once

#include <atomic>
#include <cstdint>

namespace qx {

struct ProgressModel {
  std::atomic<int32_t> percent{0};
};

ProgressModel& TheProgressModel();

}  // namespace qx
