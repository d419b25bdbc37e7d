// The 164-byte machine profile sent in the Hello.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/process.h"

namespace qx {

constexpr size_t kMachineProfileSize = 164;
constexpr size_t kLanguageIdOffset = 106;

struct MachineProfile {
  uint8_t bytes[kMachineProfileSize] = {};
};

// The one profile of the process.
MachineProfile& TheMachineProfile();

// Clears the profile and fills its processor, memory and operating-system fields.
void CollectMachineProfile();

// Stores the low 16 bits of the settings' language as the profile's language id.
void SetProfileLanguage(int32_t language);

// The processor affinity the updater had when it started; the host application runs with it.
platform::CpuSet AffinityAtStart();

}  // namespace qx
