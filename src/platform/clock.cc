/*
 * Reads the system clock as whole seconds since its epoch, dropping the fraction.
 */
#include "platform/clock.h"

#include <chrono>

namespace qx::platform {

int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace qx::platform
