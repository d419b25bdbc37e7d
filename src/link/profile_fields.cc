/*
 * Plain arithmetic on values that were already probed. SummarizeTopology strips the core bits from
 * each APIC id through ProcIdOf, then counts how many different package numbers remain; the other
 * two functions stand alone.
 */
#include "link/profile_fields.h"

#include <set>

namespace qx {

ProcIdSplit SplitForCoreIdSize(uint8_t size) {
  // A size of 0 would otherwise give mask 0 and shift 0, so at least one bit is always dropped.
  if (size <= 1) return {1, 1};
  return {(uint32_t{1} << size) - 1, size};
}

uint32_t ProcIdOf(const ProcessorIds& ids) {
  ProcIdSplit split = SplitForCoreIdSize(ids.nApicIdCoreIdSize);
  // APIC id 13 with size 3: mask 7 leaves 8, and shifting by 3 gives package 1.
  return (uint32_t{ids.apicId} & ~split.mask) >> split.shift;
}

TopologySummary SummarizeTopology(const std::vector<ProcessorIds>& processors) {
  TopologySummary summary;
  for (const ProcessorIds& ids : processors) {
    uint32_t proc_id = ProcIdOf(ids);
    summary.nProcId.push_back(proc_id);
    if (proc_id < kProcIdCounters) ++summary.counters[proc_id];
  }
  for (uint32_t count : summary.counters) {
    if (count != 0) ++summary.procIdCount;
  }
  // Values past the counters still name packages of their own (virtual machines report
  // large APIC ids): each distinct one counts once.
  std::set<uint32_t> beyond;
  for (uint32_t proc_id : summary.nProcId) {
    if (proc_id >= kProcIdCounters) beyond.insert(proc_id);
  }
  summary.procIdCount += static_cast<uint32_t>(beyond.size());
  return summary;
}

OsVersionBytes OsVersionFields(int32_t major, int32_t minor) {
  // Unsigned arithmetic wraps where signed overflow would be undefined.
  int32_t v = static_cast<int32_t>(static_cast<uint32_t>(major) * 10u + static_cast<uint32_t>(minor));
  return {static_cast<uint8_t>(v / 10), static_cast<uint8_t>(v % 10)};
}

// 1/16 s is 62500 microseconds, and cycles per microsecond are MHz: 187500000 cycles give 3000.
uint32_t ClockMHzFromCycles(int64_t cycles) { return static_cast<uint32_t>(cycles / 62500); }

}  // namespace qx
