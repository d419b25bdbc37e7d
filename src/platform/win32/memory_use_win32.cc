#include <windows.h>
// psapi.h needs the types of windows.h.
#include <psapi.h>

#include "platform/memory_use.h"

namespace qx::platform {

PeakMemory PeakMemoryOfThisProcess() {
  PeakMemory peak;
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
    peak.residentBytes = counters.PeakWorkingSetSize;
    peak.privateBytes = counters.PeakPagefileUsage;
  }
  return peak;
}

}  // namespace qx::platform
