// How much memory this process has used at most, as the OS counts it: for benchmarks and tools
// that report their own peak.
#pragma once

#include <cstdint>

namespace qx::platform {

struct PeakMemory {
  // The largest resident set (POSIX) or working set (Windows): pages in memory, mapped files and
  // shared libraries included.
  uint64_t residentBytes = 0;
  // The largest private commit charge (Windows); 0 where the OS does not count it.
  uint64_t privateBytes = 0;
};

// This process's peak so far; zeros when the OS cannot tell.
PeakMemory PeakMemoryOfThisProcess();

}  // namespace qx::platform
