// Object keys of releases: a package's key follows from its version (qx/MAJOR/MINOR.BUILD.BIN),
// a delta's from its package's key and the old executable's SHA-256. Checked before anything is
// signed, so a typing slip is caught here rather than by every updater refusing the signature.
#pragma once

#include <cstdint>
#include <string>

#include "settings/version.h"

namespace qx::tools {

using ReleaseVersion = Version;

// Whether `a` is an earlier version than `b`.
bool IsEarlier(const ReleaseVersion& a, const ReleaseVersion& b);

// "MAJOR.MINOR.BUILD", unsigned decimal numbers without leading zeros that fit 32 bits.
bool ParseReleaseVersion(const std::string& text, ReleaseVersion* version);

// "qx/2/6.0.BIN" for 2.6.0: the key the updater asks for.
std::string PackageKeyFor(const ReleaseVersion& version);

// Checks a key that is about to be signed: a package key (`delta` false) or a delta key
// (`delta` true: the package key, ".from-" and 64 lower-case hex digits). On success `version`
// is the version it names; otherwise `error` says what is wrong and, where the key's numbers
// allow a guess, the key of the version it seems to mean.
bool CheckReleaseObjectKey(const std::string& key, bool delta, ReleaseVersion* version, std::string* error);

}  // namespace qx::tools
