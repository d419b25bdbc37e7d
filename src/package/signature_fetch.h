// Fetching the signature object "<key>.sig" that precedes every package or delta download.
#pragma once

#include <cstdint>
#include <vector>

#include "package/object_download.h"
#include "package/package_download.h"

namespace qx {

// Branches of the fetch rather than failures: a missing signature ends the fetch, an unavailable
// source turns to the other region.
enum class SignatureOutcome {
  kFound,        // a 64-byte signature object
  kMissing,      // the store has no such object (404)
  kRejected,     // an object that is no signature
  kUnavailable,  // the source did not answer after its attempts
  kCancelled,
};

// Fetches "<key>.sig" for the object of `source`, retrying breaks as a body would be. Without a
// well-formed signature object the object itself is never requested.
SignatureOutcome FetchSignature(const ObjectSource& source, const FetchEnvironment& environment,
                                std::vector<uint8_t>* signature);

}  // namespace qx
