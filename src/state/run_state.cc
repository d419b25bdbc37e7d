/*
 * Copies shared values out for readers: the text under a lock, the numbers as separate atomic
 * loads.
 */
#include "state/run_state.h"

#include <cstring>

namespace qx {

void StatusLine::Set(const char* text) {
  std::lock_guard<std::mutex> hold(lock_);
  size_t length = strnlen(text, kStatusLineSize - 1);
  std::memcpy(text_, text, length);
  // At least one byte remains here, so the text always ends in a zero.
  std::memset(text_ + length, 0, kStatusLineSize - length);
}

void StatusLine::CopyTo(char (&out)[kStatusLineSize]) const {
  std::lock_guard<std::mutex> hold(lock_);
  std::memcpy(out, text_, kStatusLineSize);
}

RunSnapshot RunState::Snapshot() const {
  RunSnapshot snapshot;
  // Loaded first: after kDue, the size loaded below is already the stored one.
  snapshot.update = UpdateState.load(std::memory_order_acquire);
  snapshot.receivedBytes = ReceivedBytes.load(std::memory_order_acquire);
  snapshot.expectedPackageSize = ExpectedPackageSize.load(std::memory_order_acquire);
  statusLine.CopyTo(snapshot.statusLine);
  return snapshot;
}

}  // namespace qx
