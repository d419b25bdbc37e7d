#include "link/version_decision.h"

#include <cstdio>

#include "settings/settings_record.h"

namespace qx {
namespace {

// GBK: "没有新版本, 当前为 <version>\n\n" and "探测到新版本 <version>, 正在更新...\n\n".
constexpr const char* kNoUpdateChinese[] = {
    "\xC3\xBB\xD3\xD0\xD0\xC2\xB0\xE6\xB1\xBE, \xB5\xB1\xC7\xB0\xCE\xAA ", "\n\n"};
constexpr const char* kUpdateChinese[] = {"\xCC\xBD\xB2\xE2\xB5\xBD\xD0\xC2\xB0\xE6\xB1\xBE ",
                                          ", \xD5\xFD\xD4\xDA\xB8\xFC\xD0\xC2...\n\n"};
constexpr const char* kNoUpdateEnglish[] = {"No new version, the current version is ", ""};
constexpr const char* kUpdateEnglish[] = {"New version ", " found, updating..."};

// The text around a displayed version.
std::string VersionSentence(const char* const (&around)[2], const Version& version) {
  return around[0] + DisplayedVersion(version) + around[1];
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

OfferVerdict DecideOnOffer(const VersionOffer& offer, const Version& recorded, int32_t language) {
  const bool chinese = language == kLanguageChinese;
  OfferVerdict verdict;
  verdict.offered = Version{offer.major, offer.minor, offer.build};
  verdict.announcedBytes = ExpectedPackageBytes(offer.size);
  const int32_t recorded_value = CombinedVersion(recorded.major, recorded.minor, recorded.build);
  const int32_t offered_value = CombinedVersion(offer.major, offer.minor, offer.build);
  verdict.update = offered_value > recorded_value;
  if (!verdict.update) {
    verdict.statusLine = VersionSentence(chinese ? kNoUpdateChinese : kNoUpdateEnglish, recorded);
    return verdict;
  }
  verdict.statusLine = VersionSentence(chinese ? kUpdateChinese : kUpdateEnglish, verdict.offered);
  char key[64];
  std::snprintf(key, sizeof key, "qx/%u/%u.%u.BIN", offer.major, offer.minor, offer.build);
  verdict.packageKey = key;
  return verdict;
}

}  // namespace qx
