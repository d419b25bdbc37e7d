#include <gtest/gtest.h>

#include "profile_json.h"
#include "update_server.h"

namespace qx::server {
namespace {

TEST(QxServerParts, VersionText) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t major, minor, build;
  } cases[] = {
      {"2.6.0", true, 2, 6, 0},         {"0.0.0", true, 0, 0, 0},    {"4294967295.1.2", true, 4294967295u, 1, 2},
      {"4294967296.1.2", false, 0, 0, 0}, {"2.6", false, 0, 0, 0},   {"2.6.0.1", false, 0, 0, 0},
      {"2..0", false, 0, 0, 0},          {"-1.0.0", false, 0, 0, 0}, {" 2.6.0", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Offer offer;
    EXPECT_EQ(ParseVersion(c.text, &offer), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(offer.major, c.major) << c.text;
    EXPECT_EQ(offer.minor, c.minor) << c.text;
    EXPECT_EQ(offer.build, c.build) << c.text;
  }
}

TEST(QxServerParts, Manifest) {
  Offer offer;
  EXPECT_TRUE(ParseManifest("# comment\nversion = 3.1.7\r\n\nsize_bytes=2097152  # bytes\n", &offer));
  EXPECT_EQ(offer.major, 3u);
  EXPECT_EQ(offer.build, 7u);
  EXPECT_EQ(offer.sizeBytes, 2097152u);
  Offer untouched;
  EXPECT_FALSE(ParseManifest("version = 3.1.7\n", &untouched));
  EXPECT_FALSE(ParseManifest("version = 3.1.7\nsize_bytes = 12x\n", &untouched));
  EXPECT_FALSE(ParseManifest("version = 3.1.7\nsize_bytes = 1\ncolour = red\n", &untouched));
  EXPECT_EQ(untouched.major, 0u);
}

TEST(QxServerParts, JsonStringsStayValidWhateverTheClientSent) {
  EXPECT_EQ(JsonString("1.2.3.4"), "\"1.2.3.4\"");
  EXPECT_EQ(JsonString("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\u000ad\\u0001\"");
  EXPECT_EQ(JsonString("\xC4\xFA"), "\"\\u00c4\\u00fa\"");
}

}  // namespace
}  // namespace qx::server
