// The verdict on a version offer: whether to update, and what the run state shows for it.
#pragma once

#include <cstdint>
#include <string>

#include "link/wire.h"
#include "settings/version.h"

namespace qx {

struct VersionDecision {
  bool update = false;
  float expectedPackageSize = 0.0f;  // bytes
  std::string statusLine;            // ASCII, or GBK for language 2052
  std::string packageKey;            // "qx/%u/%u.%u.BIN"; empty when not updating
};

// major * 1000000 + minor * 10000 + build in 32-bit arithmetic that wraps, read as signed.
int32_t CombinedVersion(uint32_t major, uint32_t minor, uint32_t build);

// size / 1000 * 1024 * 1024, each step in single precision.
float ExpectedPackageBytes(uint32_t size_field);

// Decides on `offer` against the version recorded in the settings: an update only when the
// combined offered version is greater. The texts are Chinese (GBK) for language 2052 and
// English for every other language.
VersionDecision DecideOnOffer(const VersionOffer& offer, const Version& recorded, int32_t language);

}  // namespace qx
