#include <gtest/gtest.h>
#include <windows.h>

#include "platform/charset.h"

namespace qx::platform {
namespace {

TEST(CharsetTest, AsciiPassesAndMalformedUtf8BecomesOneQuestionMarkPerPart) {
  EXPECT_EQ(Utf8ToAnsi("203.0.113.7"), "203.0.113.7");
  EXPECT_EQ(Utf8ToAnsi("a\xC3(b"), "a?(b");
  EXPECT_EQ(Utf8ToAnsi("\xE2\x82x"), "?x");  // a cut-short sequence is one part
  EXPECT_EQ(Utf8ToAnsi("\xFF\xFE"), "??");
}

// The answer depends on the system's code page; the usual ones are checked.
TEST(CharsetTest, CharactersGoToTheSystemCodePageOrBecomeQuestionMarks) {
  const std::string chinese = "\xE4\xB8\xAD";  // U+4E2D
  const std::string e_acute = "\xC3\xA9";      // U+00E9
  const std::string snowman = "\xE2\x98\x83";  // U+2603, in neither code page
  switch (GetACP()) {
    case 936:
      EXPECT_EQ(Utf8ToAnsi(chinese), "\xD6\xD0");
      EXPECT_EQ(Utf8ToAnsi(snowman), "?");
      break;
    case 1252:
      EXPECT_EQ(Utf8ToAnsi(chinese), "?");
      EXPECT_EQ(Utf8ToAnsi(e_acute), "\xE9");
      EXPECT_EQ(Utf8ToAnsi(snowman), "?");
      break;
    default:
      GTEST_SKIP() << "code page " << GetACP();
  }
}

}  // namespace
}  // namespace qx::platform
