#include <sys/resource.h>

#include "platform/memory_use.h"

namespace qx::platform {

PeakMemory PeakMemoryOfThisProcess() {
  PeakMemory peak;
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) == 0) peak.residentBytes = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
  return peak;
}

}  // namespace qx::platform
