// Object keys of releases: a package's key follows from its version (qx/MAJOR/MINOR.BUILD.BIN),
// a delta's from its package's key and the old executable's SHA-256, the updater shipped with a
// release is its package's key with ".updater". Checked before anything is signed, so a typing
// slip is caught here rather than by every updater refusing the signature.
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

// The objects of a release that carry a signature.
enum class ReleaseObjectKind {
  kPackage,  // qx/2/6.0.BIN
  kDelta,    // the package key, ".from-" and 64 lower-case hex digits
  kUpdater,  // the package key and ".updater"
};

// "qx/2/6.0.BIN.updater": the key of the updater shipped with the package of `packageKey`.
std::string UpdaterObjectKey(const std::string& packageKey);

// Whether `key` ends as an updater's key does (whatever comes before).
bool NamesUpdater(const std::string& key);

// Checks a key that is about to be signed for an object of `kind`. On success `version` is the
// version it names; otherwise `error` says what is wrong and, where the key's numbers allow a
// guess, the key of the version it seems to mean.
bool CheckReleaseObjectKey(const std::string& key, ReleaseObjectKind kind, ReleaseVersion* version,
                           std::string* error);

}  // namespace qx::tools
