#include "link/version_decision.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

constexpr int32_t kEnglish = 1033;
constexpr int32_t kChinese = 2052;

// GBK "没有新版本, 当前为 " and "探测到新版本 ", ", 正在更新...".
const std::string kNoUpdateGbk = "\xC3\xBB\xD3\xD0\xD0\xC2\xB0\xE6\xB1\xBE, \xB5\xB1\xC7\xB0\xCE\xAA ";
// A \x escape takes in every hex digit that follows it, so these byte strings need a character
// such as a space, comma or full stop after the last byte.
const std::string kUpdateGbk = "\xCC\xBD\xB2\xE2\xB5\xBD\xD0\xC2\xB0\xE6\xB1\xBE ";
const std::string kUpdatingGbk = ", \xD5\xFD\xD4\xDA\xB8\xFC\xD0\xC2...\n\n";

struct Case {
  const char* name;
  VersionOffer offer;
  Version recorded;
  bool update;
  const char* shown;  // the version the text names
  const char* key;
};

// An update needs a strictly greater combined number: 2.6.0 gives 2060000 and beats 2.5.9999 at
// 2059999 by one, while 1.100.0 gives 2000000 and merely ties with 2.0.0. On an update the text
// names the offered version, otherwise the recorded one.
const Case kCases[] = {
    {"equal", {2, 5, 123, 0}, {2, 5, 123}, false, "2.05.0123", ""},
    {"lower shows the recorded version", {2, 4, 0, 0}, {2, 5, 123}, false, "2.05.0123", ""},
    {"same major", {2, 6, 0, 0}, {2, 5, 9999}, true, "2.06.0000", "qx/2/6.0.BIN"},
    {"next major", {3, 0, 0, 0}, {2, 9, 999}, true, "3.00.0000", "qx/3/0.0.BIN"},
    {"fresh record, minor", {0, 1, 0, 0}, {0, 0, 0}, true, "0.01.0000", "qx/0/1.0.BIN"},
    {"fresh record, major", {1, 0, 0, 0}, {0, 0, 0}, true, "1.00.0000", "qx/1/0.0.BIN"},
    {"fresh record, same", {0, 0, 0, 0}, {0, 0, 0}, false, "0.00.0000", ""},
    {"combined arithmetically", {1, 100, 0, 0}, {2, 0, 0}, false, "2.00.0000", ""},
    // 2148 * 1000000 wraps past 2^31: the offer reads as a negative number, so no update.
    {"wrapped offer", {2148, 0, 0, 0}, {2, 0, 0}, false, "2.00.0000", ""},
    // 4295 * 1000000 wraps past 2^32 to 32,704: above 0.0.0, an update.
    {"wrapped twice", {4295, 0, 0, 0}, {0, 0, 0}, true, "4295.00.0000", "qx/4295/0.0.BIN"},
};

TEST(VersionDecision, TableInEnglish) {
  for (const Case& c : kCases) {
    OfferVerdict d = DecideOnOffer(c.offer, c.recorded, kEnglish);
    EXPECT_EQ(d.update, c.update) << c.name;
    EXPECT_EQ(d.packageKey, c.key) << c.name;
    std::string expected = c.update ? std::string("New version ") + c.shown + " found, updating..."
                                    : std::string("No new version, the current version is ") + c.shown;
    EXPECT_EQ(d.statusLine, expected) << c.name;
  }
}

TEST(VersionDecision, TableInChinese) {
  for (const Case& c : kCases) {
    OfferVerdict d = DecideOnOffer(c.offer, c.recorded, kChinese);
    EXPECT_EQ(d.update, c.update) << c.name;
    EXPECT_EQ(d.packageKey, c.key) << c.name;
    std::string expected = c.update ? kUpdateGbk + c.shown + kUpdatingGbk : kNoUpdateGbk + c.shown + "\n\n";
    EXPECT_EQ(d.statusLine, expected) << c.name;
  }
}

TEST(VersionDecision, CombinedVersionWrapsIn32Bits) {
  EXPECT_EQ(CombinedVersion(2, 5, 9999), 2059999);
  EXPECT_EQ(CombinedVersion(1, 100, 0), 2000000);
  EXPECT_EQ(CombinedVersion(2148, 0, 0), static_cast<int32_t>(2148000000u));
  EXPECT_LT(CombinedVersion(2148, 0, 0), 0);
  EXPECT_EQ(CombinedVersion(4295, 0, 0), 32704);
}

TEST(VersionDecision, ExpectedSizeInSinglePrecisionOnEveryOffer) {
  EXPECT_EQ(ExpectedPackageBytes(1000), 1048576.0f);
  EXPECT_EQ(ExpectedPackageBytes(0), 0.0f);
  // Each step rounds to single precision: 1 / 1000 first, then the two multiplications.
  float step = 1.0f / 1000.0f;
  step *= 1024.0f;
  step *= 1024.0f;
  EXPECT_EQ(ExpectedPackageBytes(1), step);
  EXPECT_EQ(DecideOnOffer({2, 5, 123, 1000}, {2, 5, 123}, kEnglish).announcedBytes, 1048576.0f);
  EXPECT_EQ(DecideOnOffer({2, 6, 0, 0}, {2, 5, 0}, kChinese).announcedBytes, 0.0f);
}

}  // namespace
}  // namespace qx
