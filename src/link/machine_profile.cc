#include "link/machine_profile.h"

#include <algorithm>
#include <cstring>

#include "platform/clock.h"
#include "platform/cpu.h"

namespace qx {
namespace {

void PutU32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetU32(const uint8_t* in) {
  return uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
}

void DecodeText(const uint8_t* in, char* field, size_t size) {
  std::memcpy(field, in, size);
  field[size - 1] = '\0';
}

platform::CpuSet& StartAffinity() {
  static platform::CpuSet affinity;
  return affinity;
}

// Runs CPUID on each processor in turn; a processor the thread cannot be moved to is read on
// whatever processor the thread is on.
std::vector<ProcessorIds> ReadAllProcessorIds(int processor_count) {
  std::vector<ProcessorIds> ids;
  size_t count = std::min<size_t>(static_cast<size_t>(processor_count), kTopologyTableSize);
  for (size_t i = 0; i < count; ++i) {
    platform::SetAffinity({static_cast<int>(i)});
    ids.push_back(ReadProcessorIds());
  }
  return ids;
}

uint32_t MeasureClockMHz() {
  constexpr int64_t kNanosPerSecond = 1000000000;
  platform::TimingPriority raised;
  const int64_t target = platform::MonotonicNanos() + kNanosPerSecond / 16;
  const uint64_t t0 = platform::ReadTimeStampCounter();
  while (platform::MonotonicNanos() < target) {
  }
  const uint64_t t1 = platform::ReadTimeStampCounter();
  return ClockMHzFromCycles(static_cast<int64_t>(t1 - t0));
}

}  // namespace

EncodedProfile EncodeMachineProfile(const MachineProfile& p) {
  EncodedProfile out{};
  PutU32(&out[kProcIdCountOffset], p.procIdCount);
  PutU32(&out[kProcessorCountOffset], p.processorCount);
  PutU32(&out[kCpuClockOffset], p.cpuClockMHz);
  PutU32(&out[kPhysicalMemoryOffset], p.physicalMemoryMB);
  PutU32(&out[kReservedOffset], p.reserved);
  std::memcpy(&out[kPublicAddressOffset], p.publicAddress, kPublicAddressSize);
  out[kFixedByteOffset] = p.fixedByte;
  out[kOsMajorOffset] = p.osMajor;
  out[kOsMinorOffset] = p.osMinor;
  out[kLanguageIdOffset] = static_cast<uint8_t>(p.languageId);
  out[kLanguageIdOffset + 1] = static_cast<uint8_t>(p.languageId >> 8);
  std::memcpy(&out[kTagOffset], p.tag, kProfileTagSize);
  return out;
}

MachineProfile DecodeMachineProfile(const uint8_t* in) {
  MachineProfile p;
  p.procIdCount = GetU32(in + kProcIdCountOffset);
  p.processorCount = GetU32(in + kProcessorCountOffset);
  p.cpuClockMHz = GetU32(in + kCpuClockOffset);
  p.physicalMemoryMB = GetU32(in + kPhysicalMemoryOffset);
  p.reserved = GetU32(in + kReservedOffset);
  DecodeText(in + kPublicAddressOffset, p.publicAddress, kPublicAddressSize);
  p.fixedByte = in[kFixedByteOffset];
  p.osMajor = in[kOsMajorOffset];
  p.osMinor = in[kOsMinorOffset];
  p.languageId = static_cast<uint16_t>(in[kLanguageIdOffset] | in[kLanguageIdOffset + 1] << 8);
  DecodeText(in + kTagOffset, p.tag, kProfileTagSize);
  return p;
}

bool SetProfileText(char* field, size_t field_size, const std::string& text) {
  if (text.size() >= field_size) return false;
  std::memset(field, 0, field_size);
  std::memcpy(field, text.data(), text.size());
  return true;
}

ProcIdSplit SplitForCoreIdSize(uint8_t size) {
  if (size <= 1) return {1, 1};
  return {(uint32_t{1} << size) - 1, size};
}

uint32_t ProcIdOf(const ProcessorIds& ids) {
  ProcIdSplit split = SplitForCoreIdSize(ids.nApicIdCoreIdSize);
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
  return summary;
}

ProcessorIds ReadProcessorIds() {
  ProcessorIds ids;
  if (platform::Cpuid(0).eax >= 1) ids.apicId = static_cast<uint8_t>(platform::Cpuid(1).ebx >> 24);
  if (platform::Cpuid(0x80000000u).eax >= 0x80000008u) {
    ids.nApicIdCoreIdSize = static_cast<uint8_t>((platform::Cpuid(0x80000008u).ecx >> 12) & 0xF);
  }
  return ids;
}

OsVersionBytes OsVersionFields(int32_t major, int32_t minor) {
  int32_t v = static_cast<int32_t>(static_cast<uint32_t>(major) * 10u + static_cast<uint32_t>(minor));
  return {static_cast<uint8_t>(v / 10), static_cast<uint8_t>(v % 10)};
}

uint32_t ClockMHzFromCycles(int64_t cycles) { return static_cast<uint32_t>(cycles / 62500); }

MachineProfile& TheMachineProfile() {
  static MachineProfile profile;
  return profile;
}

void CollectMachineProfile() {
  MachineProfile& profile = TheMachineProfile();
  profile = MachineProfile{};

  StartAffinity() = platform::CurrentAffinity();
  const int processors = platform::LogicalProcessorCount();
  profile.processorCount = static_cast<uint32_t>(processors);
  TopologySummary topology = SummarizeTopology(ReadAllProcessorIds(processors));
  profile.procIdCount = topology.procIdCount;
  // The one-processor affinity of the pass ends with it: later threads and the host
  // application run where the updater was allowed to run.
  if (!StartAffinity().empty()) platform::SetAffinity(StartAffinity());

  const uint64_t memory_mb = platform::TotalPhysicalMemory().value_or(0) >> 20;
  profile.cpuClockMHz = MeasureClockMHz();
  profile.physicalMemoryMB = static_cast<uint32_t>(memory_mb);
  profile.reserved = 0;
  profile.fixedByte = 2;

  platform::OsVersion os = platform::OperatingSystemVersion();
  OsVersionBytes version = OsVersionFields(os.major, os.minor);
  profile.osMajor = version.major;
  profile.osMinor = version.minor;
}

void SetProfileLanguage(int32_t language) { TheMachineProfile().languageId = static_cast<uint16_t>(language); }

platform::CpuSet AffinityAtStart() { return StartAffinity(); }

}  // namespace qx
