// The 164-byte machine profile sent in the Hello: processor organisation, clock, memory,
// operating-system version, language, public address and a fixed tag.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/process.h"

namespace qx {

constexpr size_t kMachineProfileSize = 164;
constexpr size_t kPublicAddressSize = 80;
constexpr size_t kProfileTagSize = 56;
constexpr const char* kNoPublicAddress = "0.0.0.0";
constexpr const char* kProfileTag = "update";

// Byte offsets of the fields in the encoded profile (integers little-endian).
constexpr size_t kProcIdCountOffset = 0;
constexpr size_t kProcessorCountOffset = 4;
constexpr size_t kCpuClockOffset = 8;
constexpr size_t kPhysicalMemoryOffset = 12;
constexpr size_t kReservedOffset = 16;
constexpr size_t kPublicAddressOffset = 20;
constexpr size_t kFixedByteOffset = 100;
constexpr size_t kOsMajorOffset = 104;
constexpr size_t kOsMinorOffset = 105;
constexpr size_t kLanguageIdOffset = 106;
constexpr size_t kTagOffset = 108;

struct MachineProfile {
  uint32_t procIdCount = 0;
  uint32_t processorCount = 0;
  uint32_t cpuClockMHz = 0;
  uint32_t physicalMemoryMB = 0;
  uint32_t reserved = 0;
  char publicAddress[kPublicAddressSize] = {};  // NUL-terminated, zero behind the text
  uint8_t fixedByte = 0;
  uint8_t osMajor = 0;
  uint8_t osMinor = 0;
  uint16_t languageId = 0;
  char tag[kProfileTagSize] = {};  // NUL-terminated, zero behind the text
};

using EncodedProfile = std::array<uint8_t, kMachineProfileSize>;

EncodedProfile EncodeMachineProfile(const MachineProfile& profile);
// Decodes any 164 bytes; the text fields are cut at their last byte so they always end in NUL.
MachineProfile DecodeMachineProfile(const uint8_t* bytes);

// Stores `text` and its NUL in a text field, zero-filling behind it; false (field unchanged)
// when it does not fit.
bool SetProfileText(char* field, size_t field_size, const std::string& text);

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

// The ids that CPUID reports on the processor the thread is on now.
ProcessorIds ReadProcessorIds();

// --- Operating-system version ---------------------------------------------------------------

struct OsVersionBytes {
  uint8_t major;
  uint8_t minor;
};

// v = major * 10 + minor; the bytes are v / 10 and v % 10 (so kernel 6.12 gives 7 and 2).
OsVersionBytes OsVersionFields(int32_t major, int32_t minor);

// Clock in MHz from the time-stamp cycles counted over 1/16 s.
uint32_t ClockMHzFromCycles(int64_t cycles);

// --- The profile of this machine ------------------------------------------------------------

// Fills `profile` (cleared first) with its processor, memory and operating-system fields and
// returns the processor affinity the calling thread had, which it restores after moving from
// processor to processor for the topology pass; call it before any other thread is started. The
// host application later runs with the affinity returned.
platform::CpuSet CollectMachineProfile(MachineProfile* profile);

// Stores the low 16 bits of the settings' language as the profile's language id.
void SetProfileLanguage(MachineProfile* profile, int32_t language);

}  // namespace qx
