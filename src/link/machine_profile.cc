#include "link/machine_profile.h"

#include <cstring>

namespace qx {

MachineProfile& TheMachineProfile() {
  static MachineProfile profile;
  return profile;
}

void CollectMachineProfile() { std::memset(TheMachineProfile().bytes, 0, kMachineProfileSize); }

void SetProfileLanguage(int32_t language) {
  uint16_t id = static_cast<uint16_t>(language);
  TheMachineProfile().bytes[kLanguageIdOffset] = static_cast<uint8_t>(id);
  TheMachineProfile().bytes[kLanguageIdOffset + 1] = static_cast<uint8_t>(id >> 8);
}

platform::CpuSet AffinityAtStart() { return {}; }

}  // namespace qx
