// How the values probed on the machine become profile fields: the processor packages counted
// from the APIC ids, the operating-system version bytes and the clock in MHz. Arithmetic only;
// machine_profile.h does the probing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qx {

// --- Processor topology ---------------------------------------------------------------------

constexpr size_t kTopologyTableSize = 96;  // processors the pass looks at
constexpr uint32_t kProcIdCounters = 24;   // nProcId values counted: 0 to 23

struct ProcessorIds {
  uint8_t apicId = 0;             // initial APIC id (CPUID leaf 1, EBX bits 31..24)
  uint8_t nApicIdCoreIdSize = 0;  // CPUID leaf 0x80000008, ECX bits 15..12
};

struct ProcIdSplit {
  uint32_t mask;
  uint32_t shift;
};

// Mask and shift of the core-id bits: size 0 or 1 gives 1 and 1; size k >= 2 gives 2^k - 1, k.
ProcIdSplit SplitForCoreIdSize(uint8_t nApicIdCoreIdSize);
// (APIC id AND NOT mask) >> shift.
uint32_t ProcIdOf(const ProcessorIds& ids);

struct TopologySummary {
  std::vector<uint32_t> nProcId;                     // per processor
  std::array<uint32_t, kProcIdCounters> counters{};  // processors per nProcId (0..23)
  uint32_t procIdCount = 0;                          // counters that are not 0
};

// Counts the distinct nProcId values over the processors: 24 counters for the values 0 to 23,
// and each distinct larger value once.
TopologySummary SummarizeTopology(const std::vector<ProcessorIds>& processors);

// --- Operating-system version ---------------------------------------------------------------

struct OsVersionBytes {
  uint8_t major;
  uint8_t minor;
};

// v = major * 10 + minor; the bytes are v / 10 and v % 10 (so kernel 6.12 gives 7 and 2).
OsVersionBytes OsVersionFields(int32_t major, int32_t minor);

// --- Clock ----------------------------------------------------------------------------------

// Clock in MHz from the time-stamp cycles counted over 1/16 s.
uint32_t ClockMHzFromCycles(int64_t cycles);

}  // namespace qx
