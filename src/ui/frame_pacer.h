// Frame slots at a fixed rate on a monotonic clock in nanoseconds. A frame ready before its
// slot waits for it; a late frame does not wait. More than ten slots behind, the slots start
// again from the current time rather than racing through the missed ones: the next frame
// comes one slot after the late one.
#pragma once

#include <cstdint>

namespace qx {

class FramePacer {
 public:
  explicit FramePacer(int framesPerSecond) : framesPerSecond_(framesPerSecond) {}

  // Called when a frame has been shown at `now`: the time to wait for before the next frame;
  // `now` or earlier when the next frame is already late and must not wait.
  int64_t NextFrameAt(int64_t now);

  static constexpr int64_t kMaxSlotsBehind = 10;

 private:
  int64_t SlotTime(int64_t slot) const { return anchor_ + slot * 1000000000 / framesPerSecond_; }

  int framesPerSecond_;
  bool started_ = false;
  int64_t anchor_ = 0;
  int64_t slot_ = 0;
};

}  // namespace qx
