/*
 * Compares an offered version with the recorded one and words the result. Both are folded into
 * single integers by CombinedVersion, and the comparison picks the status text and whether a
 * package key is built. The expected size is filled in either way.
 */
#include "link/version_decision.h"

#include <cstdio>

#include "settings/settings_record.h"

namespace qx {
namespace {

// GBK: "没有新版本, 当前为 %d.%02d.%04d\n\n" and "探测到新版本 %d.%02d.%04d, 正在更新...\n\n".
constexpr const char* kNoUpdateChinese =
    "\xC3\xBB\xD3\xD0\xD0\xC2\xB0\xE6\xB1\xBE, \xB5\xB1\xC7\xB0\xCE\xAA %d.%02d.%04d\n\n";
constexpr const char* kUpdateChinese =
    "\xCC\xBD\xB2\xE2\xB5\xBD\xD0\xC2\xB0\xE6\xB1\xBE %d.%02d.%04d, \xD5\xFD\xD4\xDA\xB8\xFC\xD0\xC2...\n\n";
constexpr const char* kNoUpdateEnglish = "No new version, the current version is %d.%02d.%04d";
constexpr const char* kUpdateEnglish = "New version %d.%02d.%04d found, updating...";

// All four formats take the same three integers in the same order, and a new one must too. Longer
// text is cut at 127 bytes.
std::string FormatVersionText(const char* format, int major, int minor, int build) {
  char text[128];
  std::snprintf(text, sizeof text, format, major, minor, build);
  return text;
}

}  // namespace

int32_t CombinedVersion(uint32_t major, uint32_t minor, uint32_t build) {
  // 1.2.34 gives 1020034. Parts that outgrow their digits carry over: 1.0.10000 equals 1.1.0.
  return static_cast<int32_t>(major * 1000000u + minor * 10000u + build);
}

float ExpectedPackageBytes(uint32_t size_field) {
  // Undoes the thousandths of PackageSizeField approximately: 50000 becomes 50, then 51200, then
  // 52428800 bytes.
  float bytes = static_cast<float>(size_field);
  bytes = bytes / 1000.0f;
  bytes = bytes * 1024.0f;
  bytes = bytes * 1024.0f;
  return bytes;
}

VersionDecision DecideOnOffer(const VersionOffer& offer, const Version& recorded, int32_t language) {
  const bool chinese = language == kLanguageChinese;
  VersionDecision decision;
  decision.expectedPackageSize = ExpectedPackageBytes(offer.size);
  const int32_t recorded_value = CombinedVersion(recorded.major, recorded.minor, recorded.build);
  const int32_t offered_value = CombinedVersion(offer.major, offer.minor, offer.build);
  // An equal version is no update.
  decision.update = offered_value > recorded_value;
  if (!decision.update) {
    // Names the recorded version, whereas the update text names the offered one.
    decision.statusLine =
        FormatVersionText(chinese ? kNoUpdateChinese : kNoUpdateEnglish, static_cast<int>(recorded.major),
                          static_cast<int>(recorded.minor), static_cast<int>(recorded.build));
    return decision;
  }
  decision.statusLine =
      FormatVersionText(chinese ? kUpdateChinese : kUpdateEnglish, static_cast<int>(offer.major),
                        static_cast<int>(offer.minor), static_cast<int>(offer.build));
  char key[64];
  // Numbers are not padded here: 1.2.34 gives "qx/1/2.34.BIN", while the status text shows
  // 1.02.0034.
  std::snprintf(key, sizeof key, "qx/%u/%u.%u.BIN", offer.major, offer.minor, offer.build);
  decision.packageKey = key;
  return decision;
}

}  // namespace qx
