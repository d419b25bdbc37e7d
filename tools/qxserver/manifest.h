// The releases offered and the manifest file that lists them: parsing, the lines that say what is
// offered to whom, the choice of a machine's release, and the board from which every worker reads
// the releases in force.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link/machine_profile.h"
#include "link/wire.h"
#include "rollout.h"

namespace qx::server {

// A Windows version as the Hello carries it: osMajor and osMinor.
struct OsVersion {
  uint8_t major = 0;
  uint8_t minor = 0;
  uint16_t Key() const { return static_cast<uint16_t>(major << 8 | minor); }
};

// Which machines a release is meant for; an empty rule admits every machine.
struct Targeting {
  bool hasOsMin = false;
  bool hasOsMax = false;
  OsVersion osMin;                  // inclusive
  OsVersion osMax;                  // inclusive
  std::vector<uint16_t> languages;  // languageId values; empty: every language
};

struct Release {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
  uint64_t sizeBytes = 0;
  Rollout rollout;  // which of the targeted machines are offered it
  Targeting targeting;
};

// The releases in the manifest's order; a machine is offered the first that targets it and whose
// rollout takes it in, or 0.0.0 ("no update") when none does.
struct Manifest {
  std::vector<Release> releases;
};

constexpr size_t kMaxReleases = 64;

// "MAJOR.MINOR.BUILD" into `release`; false when the text is not three unsigned numbers.
bool ParseVersion(const std::string& text, Release* release);

// "2.6.0".
std::string VersionText(const Release& release);

// A manifest of one release: lines "version = MAJOR.MINOR.BUILD" and "size_bytes = N", and
// optionally "rollout_percent = P" (0 to 100, up to two decimals; 100 when absent),
// "rollout_seed = TEXT", "paused = true|false" (false when absent), "os_min = MAJOR.MINOR",
// "os_max = MAJOR.MINOR" and "languages = ID, ID, ..."; '#' starts a comment. Several releases:
// each one's lines after a line "[release]", in the order they are tried. False, with the line and
// the reason in `*error` (when given) and `*manifest` untouched, when a line is malformed, a key
// unknown or repeated, a required key missing, or keys stand outside the sections.
bool ParseManifest(const std::string& text, Manifest* manifest, std::string* error = nullptr);

// Whether the release is meant for a machine of this Windows version and language.
bool Targets(const Targeting& targeting, OsVersion os, uint16_t language);

// The release this machine is offered, or nullptr for "no update". `peer_address` gives the
// address the rollout hashes (no port); it is asked only for a release rolled out to a share.
const Release* ChooseRelease(const Manifest& manifest, const MachineProfile& profile,
                             const std::function<std::string()>& peer_address);

// One line that says what is offered to whom: "offer 2.6.0, 1834123 bytes, to 20% of machines
// (seed 'spring')", "... , paused: offered to nobody", with the targeting after it
// ("; Windows 6.2 to 10.0; languages 2052, 1028").
std::string ReleaseSummary(const Release& release);

// The summary lines of every release, one per line; the first line says how many releases there
// are when there are several.
std::string ManifestSummary(const Manifest& manifest);

// The releases every worker answers with; replaced whole when the manifest changes, so a Hello
// sees the old releases or the new ones, never a mix.
struct Published {
  struct Entry {
    Release release;
    std::string version;  // "2.6.0"
    std::array<uint8_t, kVersionOfferSize> offer{};
    // Offers of this version since the start: one counter per version, kept across manifests.
    std::shared_ptr<std::atomic<uint64_t>> offered;
  };
  Manifest manifest;
  std::vector<Entry> entries;                         // one per release, in the manifest's order
  std::array<uint8_t, kVersionOfferSize> noUpdate{};  // 0.0.0: every updater reads "no update"
};

class OfferBoard {
 public:
  explicit OfferBoard(const Manifest& manifest) { Set(manifest); }
  void Set(const Manifest& manifest);
  std::shared_ptr<const Published> Get() const {
    std::lock_guard<std::mutex> hold(lock_);
    return current_;
  }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<const Published> current_;
  std::map<std::string, std::shared_ptr<std::atomic<uint64_t>>> offered_;  // by version
};

// The manifest's bytes, or false with the reason when it cannot be read or is larger than 64 KiB.
bool ReadManifestText(const std::string& path, std::string* text, std::string* error);

// What became of a look at the manifest file.
enum class ManifestCheck { kUnchanged, kTaken, kFailed };

// Compares the manifest's bytes with those last seen (a same-size edit within the file system's
// timestamp granularity is still seen; `force` takes them even when unchanged) and takes a
// changed, valid manifest as the releases for the next Hellos, saying so in the log. A changed
// manifest that cannot be read or is not valid is reported once and the releases stay as they
// were.
ManifestCheck CheckManifest(const std::string& path, bool force, std::string* last_seen, OfferBoard* offers);

}  // namespace qx::server
