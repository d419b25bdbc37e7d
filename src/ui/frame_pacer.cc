#include "ui/frame_pacer.h"

namespace qx {

int64_t FramePacer::NextFrameAt(int64_t now) {
  if (!started_) {
    started_ = true;
    anchor_ = now;
    slot_ = 0;
  }
  ++slot_;
  const int64_t due = SlotTime(slot_);
  // Slot times come from the anchor by whole slots, so 1000/30 ms never drifts by rounding.
  if ((now - due) * framesPerSecond_ > kMaxSlotsBehind * 1000000000) {
    anchor_ = now;
    slot_ = 1;
    return SlotTime(slot_);
  }
  return due;
}

}  // namespace qx
