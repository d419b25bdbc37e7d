#include "manifest.h"

#include <fstream>
#include <set>
#include <sstream>

#include "platform/decimal.h"
#include "server_log.h"
#include "settings/version.h"

namespace qx::server {
namespace {

constexpr size_t kManifestLimit = 64 * 1024;
constexpr size_t kMaxLanguages = 64;

std::string Trim(const std::string& text) {
  size_t first = text.find_first_not_of(" \t\r");
  // Text of blanks alone ends here, as substr would throw on npos.
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

bool ParseUnsigned(const std::string& text, uint64_t limit, uint64_t* value) {
  return platform::ParseDecimal(text, limit, value);
}

// "MAJOR.MINOR", each 0 to 255.
bool ParseOsVersion(const std::string& text, OsVersion* os) {
  const size_t dot = text.find('.');
  uint64_t major = 0;
  uint64_t minor = 0;
  if (dot == std::string::npos || !ParseUnsigned(text.substr(0, dot), 255, &major) ||
      !ParseUnsigned(text.substr(dot + 1), 255, &minor))
    return false;
  os->major = static_cast<uint8_t>(major);
  os->minor = static_cast<uint8_t>(minor);
  return true;
}

// "2052, 1028": language ids, at most kMaxLanguages.
bool ParseLanguages(const std::string& text, std::vector<uint16_t>* languages) {
  std::vector<uint16_t> parsed;
  std::istringstream items(text);
  for (std::string item; std::getline(items, item, ',');) {
    uint64_t id = 0;
    if (!ParseUnsigned(Trim(item), 65535, &id) || parsed.size() == kMaxLanguages) return false;
    parsed.push_back(static_cast<uint16_t>(id));
  }
  if (parsed.empty()) return false;
  *languages = std::move(parsed);
  return true;
}

std::string OsText(OsVersion os) { return std::to_string(os.major) + "." + std::to_string(os.minor); }

// One release's lines as they are read: the keys seen so far, for the checks at its end.
struct ReleaseLines {
  Release release;
  std::set<std::string> keys;
  int firstLine = 0;
};

// Takes one "KEY = VALUE" into `lines`; false with the reason.
bool TakeKey(const std::string& key, const std::string& value, ReleaseLines* lines, std::string* why) {
  Release& r = lines->release;
  if (!lines->keys.insert(key).second) {
    *why = key + " is given twice";
    return false;
  }
  if (key == "version") {
    if (ParseVersion(value, &r)) return true;
    *why = "version wants MAJOR.MINOR.BUILD, got '" + value + "'";
  } else if (key == "size_bytes") {
    if (ParseUnsigned(value, UINT64_MAX / 1000, &r.sizeBytes)) return true;
    *why = "size_bytes wants a number of bytes, got '" + value + "'";
  } else if (key == "rollout_percent") {
    if (ParseRolloutPercent(value, &r.rollout.basisPoints)) return true;
    *why = "rollout_percent wants a number from 0 to 100 (at most two decimals), got '" + value + "'";
  } else if (key == "rollout_seed") {
    r.rollout.seed = value;
    return true;
  } else if (key == "paused") {
    if (value == "true" || value == "false") {
      r.rollout.paused = value == "true";
      return true;
    }
    *why = "paused wants true or false, got '" + value + "'";
  } else if (key == "os_min" || key == "os_max") {
    const bool min = key == "os_min";
    if (ParseOsVersion(value, min ? &r.targeting.osMin : &r.targeting.osMax)) {
      (min ? r.targeting.hasOsMin : r.targeting.hasOsMax) = true;
      return true;
    }
    *why = key + " wants a Windows version MAJOR.MINOR (such as 6.1 or 10.0), got '" + value + "'";
  } else if (key == "languages") {
    if (ParseLanguages(value, &r.targeting.languages)) return true;
    *why = "languages wants language ids separated by commas (such as 2052, 1028), got '" + value + "'";
  } else {
    *why = "unknown key '" + key + "'";
  }
  return false;
}

// The checks at the end of a release's lines; false with the reason.
bool FinishRelease(const ReleaseLines& lines, bool sectioned, std::string* why) {
  const std::string where = sectioned ? "the release at line " + std::to_string(lines.firstLine) + ": " : "";
  for (const char* required : {"version", "size_bytes"}) {
    if (lines.keys.count(required) == 0) {
      *why = where + required + " is missing";
      return false;
    }
  }
  const Targeting& t = lines.release.targeting;
  if (t.hasOsMin && t.hasOsMax && t.osMin.Key() > t.osMax.Key()) {
    *why = where + "os_min " + OsText(t.osMin) + " is above os_max " + OsText(t.osMax);
    return false;
  }
  return true;
}

}  // namespace

bool ParseVersion(const std::string& text, Release* release) {
  uint64_t parts[3];
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = i < 2 ? text.find('.', start) : text.size();
    if (end == std::string::npos) return false;
    if (!ParseUnsigned(text.substr(start, end - start), UINT32_MAX, &parts[i])) return false;
    start = end + 1;
  }
  release->major = static_cast<uint32_t>(parts[0]);
  release->minor = static_cast<uint32_t>(parts[1]);
  release->build = static_cast<uint32_t>(parts[2]);
  return true;
}

std::string VersionText(const Release& release) {
  return std::to_string(release.major) + "." + std::to_string(release.minor) + "." +
         std::to_string(release.build);
}

bool ParseManifest(const std::string& text, Manifest* manifest, std::string* error) {
  std::string ignored;
  std::string& why = error ? *error : ignored;
  std::vector<ReleaseLines> sections;
  ReleaseLines top;  // the keys of a manifest without sections
  bool sectioned = false;
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    line = Trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    const std::string at = "line " + std::to_string(number) + ": ";
    if (line.front() == '[') {
      if (line != "[release]") {
        why = at + "unknown section '" + line + "' (only [release])";
        return false;
      }
      if (!top.keys.empty()) {
        why = at + "[release] after keys outside any section: list every release under [release]";
        return false;
      }
      if (!sections.empty() && !FinishRelease(sections.back(), true, &why)) return false;
      if (sections.size() == kMaxReleases) {
        why = at + "more than " + std::to_string(kMaxReleases) + " releases";
        return false;
      }
      sectioned = true;
      sections.emplace_back();
      sections.back().firstLine = number;
      continue;
    }
    size_t equals = line.find('=');
    if (equals == std::string::npos) {
      why = at + "expected KEY = VALUE, got '" + line + "'";
      return false;
    }
    std::string reason;
    if (!TakeKey(Trim(line.substr(0, equals)), Trim(line.substr(equals + 1)),
                 sectioned ? &sections.back() : &top, &reason)) {
      why = at + reason;
      return false;
    }
  }
  if (!sectioned) sections.push_back(std::move(top));
  if (!FinishRelease(sections.back(), sectioned, &why)) return false;
  Manifest parsed;
  for (ReleaseLines& section : sections) parsed.releases.push_back(std::move(section.release));
  *manifest = std::move(parsed);
  return true;
}

bool Targets(const Targeting& targeting, OsVersion os, uint16_t language) {
  if (targeting.hasOsMin && os.Key() < targeting.osMin.Key()) return false;
  if (targeting.hasOsMax && os.Key() > targeting.osMax.Key()) return false;
  if (targeting.languages.empty()) return true;
  for (uint16_t id : targeting.languages) {
    if (id == language) return true;
  }
  return false;
}

const Release* ChooseRelease(const Manifest& manifest, const MachineProfile& profile,
                             const std::function<std::string()>& peer_address) {
  const OsVersion os{profile.osMajor, profile.osMinor};
  for (const Release& release : manifest.releases) {
    if (!Targets(release.targeting, os, profile.languageId)) continue;
    const Rollout& rollout = release.rollout;
    if (rollout.paused || rollout.basisPoints == 0) continue;
    if (rollout.basisPoints >= kRolloutBuckets ||
        InsideRollout(rollout, RolloutBucket(rollout.seed, peer_address(), profile)))
      return &release;
  }
  return nullptr;
}

std::string ReleaseSummary(const Release& release) {
  std::string text = "offer " + VersionText(release) + ", " + std::to_string(release.sizeBytes) + " bytes, ";
  if (release.rollout.paused) {
    text += "paused: offered to nobody";
  } else {
    text += "to " + RolloutPercentText(release.rollout.basisPoints) + " of machines";
    if (!release.rollout.seed.empty()) text += " (seed '" + release.rollout.seed + "')";
  }
  const Targeting& t = release.targeting;
  if (t.hasOsMin && t.hasOsMax) {
    text += "; Windows " + OsText(t.osMin) + " to " + OsText(t.osMax);
  } else if (t.hasOsMin) {
    text += "; Windows " + OsText(t.osMin) + " and later";
  } else if (t.hasOsMax) {
    text += "; Windows " + OsText(t.osMax) + " and earlier";
  }
  if (!t.languages.empty()) {
    text += "; languages ";
    for (size_t i = 0; i < t.languages.size(); ++i) text += (i ? ", " : "") + std::to_string(t.languages[i]);
  }
  return text;
}

std::string ManifestSummary(const Manifest& manifest) {
  if (manifest.releases.size() == 1) return ReleaseSummary(manifest.releases[0]);
  std::string text =
      std::to_string(manifest.releases.size()) + " releases, the first that takes a machine in";
  for (size_t i = 0; i < manifest.releases.size(); ++i)
    text += "\n" + std::to_string(i + 1) + ": " + ReleaseSummary(manifest.releases[i]);
  return text;
}

void OfferBoard::Set(const Manifest& manifest) {
  std::lock_guard<std::mutex> hold(lock_);
  auto published = std::make_shared<Published>();
  published->manifest = manifest;
  for (const Release& release : manifest.releases) {
    Published::Entry entry;
    entry.release = release;
    entry.version = VersionText(release);
    entry.offer = EncodeVersionOffer(
        {release.major, release.minor, release.build, PackageSizeField(release.sizeBytes)});
    std::shared_ptr<std::atomic<uint64_t>>& offered = offered_[entry.version];
    if (!offered) offered = std::make_shared<std::atomic<uint64_t>>(0);
    entry.offered = offered;
    published->entries.push_back(std::move(entry));
  }
  published->noUpdate = EncodeVersionOffer({0, 0, 0, 0});
  current_ = std::move(published);
}

bool ReadManifestText(const std::string& path, std::string* text, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open it";
    return false;
  }
  // One byte beyond the limit is asked for: a file of 65536 bytes passes, and a longer one shows
  // as 65537 without being read whole.
  std::string bytes(kManifestLimit + 1, '\0');
  in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (bytes.size() > kManifestLimit) {
    *error = "larger than " + std::to_string(kManifestLimit) + " bytes";
    return false;
  }
  *text = std::move(bytes);
  return true;
}

ManifestCheck CheckManifest(const std::string& path, bool force, std::string* last_seen, OfferBoard* offers) {
  std::string text;
  std::string error;
  // A text no manifest has: after a failure, a later readable file counts as a change.
  static const std::string kUnreadable(1, '\0');
  if (!ReadManifestText(path, &text, &error)) {
    if (force || *last_seen != kUnreadable) {
      LogError("qxserver: the manifest %s: %s; the offer stays as it was", path.c_str(), error.c_str());
      *last_seen = kUnreadable;
      return ManifestCheck::kFailed;
    }
    return ManifestCheck::kUnchanged;
  }
  if (text == *last_seen && !force) return ManifestCheck::kUnchanged;
  *last_seen = text;
  Manifest manifest;
  if (!ParseManifest(text, &manifest, &error)) {
    LogError("qxserver: the manifest %s is not taken: %s; the offer stays as it was", path.c_str(),
             error.c_str());
    return ManifestCheck::kFailed;
  }
  offers->Set(manifest);
  std::istringstream summary(ManifestSummary(manifest));
  for (std::string line; std::getline(summary, line);) LogInfo("%s", line.c_str());
  return ManifestCheck::kTaken;
}

}  // namespace qx::server
