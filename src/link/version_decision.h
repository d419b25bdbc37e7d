// The verdict on a version offer: whether to update, and what the run state shows for it.
#pragma once

#include <cstdint>
#include <string>

#include "link/wire.h"
#include "settings/version.h"

namespace qx {

// What the session decided on the server's offer, as the run takes it over.
struct OfferVerdict {
  bool update = false;
  Version offered;              // the offer's version
  std::string packageKey;       // "qx/%u/%u.%u.BIN"; empty when not updating
  float announcedBytes = 0.0f;  // the package's size as the offer announces it
  std::string statusLine;       // ASCII, or GBK for language 2052
};

// major * 1000000 + minor * 10000 + build in 32-bit arithmetic that wraps, read as signed.
int32_t CombinedVersion(uint32_t major, uint32_t minor, uint32_t build);

// size / 1000 * 1024 * 1024, each step in single precision.
float ExpectedPackageBytes(uint32_t size_field);

// Decides on `offer` against the version recorded in the settings: an update only when the
// combined offered version is greater. The texts are Chinese (GBK) for language 2052 and
// English for every other language.
OfferVerdict DecideOnOffer(const VersionOffer& offer, const Version& recorded, int32_t language);

}  // namespace qx
