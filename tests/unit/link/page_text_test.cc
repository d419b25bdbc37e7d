#include "link/page_text.h"

#include <gtest/gtest.h>

#include "link/address_discovery.h"

namespace qx {
namespace {

TEST(PageText, CharsetDecision) {
  struct Case {
    const char* chunk;
    bool utf8;
  } cases[] = {
      {"<meta charset=utf-8>", true},
      {"<meta charset=UTF-8>", true},
      {"<meta charset=\"UTF-8\">", true},
      {"<meta charset=\"utf-8\">", true},
      {"no declaration at all", false},
      {"charset=gbk only", false},
      {"charset=gbk ... charset=utf-8", false},
      {"charset=utf-8 ... charset=gb2312", true},
      {"charset=utf-8 ... charset=GBK", true},
      {"charset=GBK ... charset=utf-8", false},
      {"charset=gbk ... charset=utf-8 ... charset=gb2312", true},
      {"charset=GB2312 charset=\"utf-8\"", false},
      {"charset=Utf-8 is not one of the names", false},
      {"charset = utf-8 has spaces", false},
      // The lower-case name wins when both are there, wherever UTF-8 stands.
      {"charset=UTF-8 charset=gbk charset=utf-8", false},
      // The unquoted form is looked for first; the quoted one only when it is missing.
      {"charset=\"utf-8\" charset=gbk charset=utf-8", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ChunkIsUtf8(c.chunk), c.utf8) << c.chunk;
}

TEST(PageText, CharsetPositionPrefersThePlainForm) {
  EXPECT_EQ(CharsetPosition("xx charset=\"gbk\" charset=gbk", "gbk"), 17u);
  EXPECT_EQ(CharsetPosition("xx charset=\"gbk\"", "gbk"), 3u);
  EXPECT_FALSE(CharsetPosition("charset=gb", "gbk"));
}

TEST(PageText, MarkerTable) {
  struct Case {
    const char* text;
    int entry;
    std::optional<std::string> answer;
  } cases[] = {
      {"<font color=green>1.2.3.4</font>", 1, "1.2.3.4"},
      {"x=green>5.6.7.8</font> =green>9.9.9.9</font>", 1, "5.6.7.8"},
      {"=green>1.2\t3\n4</font>", 1, "1.2 3 4"},
      {"=green>  spaced  </font>", 1, "  spaced  "},
      {"=green>no end", 1, std::nullopt},
      {"1.2.3.4</font>", 1, std::nullopt},
      {"=GREEN>1.2.3.4</font>", 1, std::nullopt},
      {"Your address \n203.0.113.5 is shown", 0, "203.0.113.5"},
      {"a \nb \nc d", 0, "b"},  // from the first " \n" to the next space
      {"a \n\x01x\x1f ", 0, " x "},
      {"no marker here", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    const EchoService& service = kEchoServiceTable[c.entry];
    std::optional<std::string> answer = TextBetweenMarkers(c.text, service.startMarker, service.endMarker);
    EXPECT_EQ(answer.value_or("<none>"), c.answer.value_or("<none>")) << c.text;
  }
}

}  // namespace
}  // namespace qx
