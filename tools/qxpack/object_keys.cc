/*
 * Builds, parses and checks the text keys of a release's objects, which all derive from one
 * version of three numbers. CheckReleaseObjectKey strips the ending that the object's kind calls
 * for, parses the package key that remains, and compares it with what PackageKeyFor writes for the
 * parsed version. When that fails, a looser reading of the digits serves only to word the error.
 * The functions share no state, and keys and version texts obey the same number rules because both
 * go through ParseNumber.
 */
#include "object_keys.h"

#include <tuple>
#include <vector>

#include "platform/decimal.h"
#include "platform/split.h"

namespace qx::tools {
namespace {

constexpr const char* kDeltaMarker = ".from-";
constexpr const char* kUpdaterSuffix = ".updater";
constexpr size_t kDigestHexLength = 64;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// An unsigned decimal number without leading zeros (the key the updater forms has none) that
// fits 32 bits.
bool ParseNumber(const std::string& text, uint32_t* value) {
  // A lone "0" passes because the zero test needs a second character; "06" is refused, so a number
  // has one spelling only.
  return !(text.size() > 1 && text[0] == '0') && platform::ParseDecimal(text, value);
}

bool ParsePackageKey(const std::string& key, ReleaseVersion* version) {
  const std::string prefix = "qx/", suffix = ".BIN";
  // The length test comes first: it leaves at least one character between prefix and suffix, and
  // keeps the subtraction below from wrapping on a short key.
  if (key.size() <= prefix.size() + suffix.size() || key.compare(0, prefix.size(), prefix) != 0 ||
      key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  // "qx/2/6.0.BIN" leaves "2/6.0": the part before the first slash is the major number, and "6.0"
  // splits into minor and build.
  const std::string middle = key.substr(prefix.size(), key.size() - prefix.size() - suffix.size());
  const size_t slash = middle.find('/');
  if (slash == std::string::npos) return false;
  const std::vector<std::string> minor_build = platform::SplitAt(middle.substr(slash + 1), '.');
  ReleaseVersion parsed;
  if (minor_build.size() != 2 || !ParseNumber(middle.substr(0, slash), &parsed.major) ||
      !ParseNumber(minor_build[0], &parsed.minor) || !ParseNumber(minor_build[1], &parsed.build)) {
    return false;
  }
  *version = parsed;
  return true;
}

// The first three runs of digits in a key, as the version a mistyped key seems to mean.
bool GuessVersion(const std::string& key, ReleaseVersion* version) {
  std::vector<std::string> numbers;
  std::string run;
  // The added space ends a run of digits that reaches the end of the key; without it that last
  // number would be lost.
  for (char c : key + " ") {
    if (IsDigit(c)) {
      run += c;
    } else if (!run.empty()) {
      numbers.push_back(run);
      run.clear();
    }
  }
  // Leading zeros say nothing of the number meant.
  for (std::string& number : numbers) {
    const size_t first = number.find_first_not_of('0');
    // "02" becomes "2", and a run of nothing but zeros becomes "0"; ParseNumber would refuse
    // either with its extra zeros.
    number = first == std::string::npos ? "0" : number.substr(first);
  }
  return numbers.size() >= 3 && ParseNumber(numbers[0], &version->major) &&
         ParseNumber(numbers[1], &version->minor) && ParseNumber(numbers[2], &version->build);
}

bool IsLowerHex(const std::string& text) {
  // Empty text passes, so the caller has to check the length itself.
  for (char c : text) {
    if (!(IsDigit(c) || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

bool IsEarlier(const ReleaseVersion& a, const ReleaseVersion& b) {
  // Compared as numbers, major first: 2.9.5 is earlier than 2.10.0, which a comparison of the
  // texts would reverse.
  return std::tie(a.major, a.minor, a.build) < std::tie(b.major, b.minor, b.build);
}

bool ParseReleaseVersion(const std::string& text, ReleaseVersion* version) {
  const std::vector<std::string> parts = platform::SplitAt(text, '.');
  // Filled apart from the result, so that a text refused halfway leaves the caller's version as it
  // was.
  ReleaseVersion parsed;
  if (parts.size() != 3 || !ParseNumber(parts[0], &parsed.major) || !ParseNumber(parts[1], &parsed.minor) ||
      !ParseNumber(parts[2], &parsed.build)) {
    return false;
  }
  *version = parsed;
  return true;
}

std::string PackageKeyFor(const ReleaseVersion& version) {
  return "qx/" + std::to_string(version.major) + "/" + std::to_string(version.minor) + "." +
         std::to_string(version.build) + ".BIN";
}

std::string UpdaterObjectKey(const std::string& packageKey) { return packageKey + kUpdaterSuffix; }

bool NamesUpdater(const std::string& key) {
  const std::string suffix = kUpdaterSuffix;
  return key.size() > suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool CheckReleaseObjectKey(const std::string& key, ReleaseObjectKind kind, ReleaseVersion* version,
                           std::string* error) {
  std::string package_key = key;
  const char* form = "";
  if (kind == ReleaseObjectKind::kDelta) {
    const size_t marker = key.rfind(kDeltaMarker);
    const std::string digest =
        marker == std::string::npos ? std::string() : key.substr(marker + std::string(kDeltaMarker).size());
    if (marker == std::string::npos || digest.size() != kDigestHexLength || !IsLowerHex(digest)) {
      *error = "the delta key " + key +
               " is not a package key followed by .from-<64 lower-case hex digits of the old executable's "
               "SHA-256>";
      return false;
    }
    package_key = key.substr(0, marker);
    form = "[.from-<SHA-256>]";
  } else if (kind == ReleaseObjectKind::kUpdater) {
    if (!NamesUpdater(key)) {
      *error = "the updater key " + key + " is not a package key followed by " + kUpdaterSuffix;
      return false;
    }
    package_key = key.substr(0, key.size() - std::string(kUpdaterSuffix).size());
    form = ".updater";
  }
  if (ParsePackageKey(package_key, version)) {
    // Writing the version out again must give the same text, so a spelling the parser might let
    // through still cannot be signed under a key that differs from the one asked for.
    if (PackageKeyFor(*version) == package_key) return true;
  }
  *error = "the object key " + key + " is not of the form qx/MAJOR/MINOR.BUILD.BIN" + form;
  ReleaseVersion guess;
  // The guess reads the key without its delta or updater ending, so digits of a digest cannot
  // enter it. "qx/2.6.0.BIN" yields 2, 6 and 0, and the error then offers "qx/2/6.0.BIN".
  if (GuessVersion(package_key, &guess)) {
    *error +=
        "; for version " + VersionText(guess) +
        (kind == ReleaseObjectKind::kUpdater ? " the updater key is " + UpdaterObjectKey(PackageKeyFor(guess))
                                             : " the package key is " + PackageKeyFor(guess));
  }
  return false;
}

}  // namespace qx::tools
