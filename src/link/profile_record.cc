#include <cstring>
#include <set>

#include "link/machine_profile.h"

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
  int32_t v = static_cast<int32_t>(static_cast<uint32_t>(major) * 10u + static_cast<uint32_t>(minor));
  return {static_cast<uint8_t>(v / 10), static_cast<uint8_t>(v % 10)};
}

uint32_t ClockMHzFromCycles(int64_t cycles) { return static_cast<uint32_t>(cycles / 62500); }

}  // namespace qx
