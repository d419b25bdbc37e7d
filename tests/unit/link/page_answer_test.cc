// The chunking of a page into answers, over a page whose reads are scripted (the web page
// service's seam); the same cases run over a real HTTP server in the integration tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "link/address_discovery.h"

namespace qx {
namespace {

// A page whose body is `body`; with `breaksOff` its transfer fails once the body is out, as
// a page cut off by a time-out or a broken connection does.
class ScriptedPage : public platform::WebPage {
 public:
  explicit ScriptedPage(std::string body, bool breaksOff = false)
      : body_(std::move(body)), breaks_off_(breaksOff) {}
  size_t Read(char* buffer, size_t length) override {
    size_t count = std::min(length, body_.size() - at_);
    std::memcpy(buffer, body_.data() + at_, count);
    at_ += count;
    ++reads_;
    return count;
  }
  bool Failed() const override { return breaks_off_ && at_ == body_.size(); }
  int reads() const { return reads_; }

 private:
  std::string body_;
  bool breaks_off_;
  size_t at_ = 0;
  int reads_ = 0;
};

std::string Answer(int entry, const std::string& body) {
  ScriptedPage page(body);
  return ReadPageAnswer(entry, page).value_or("<none>");
}

// `text` placed so that it starts at byte `offset` of the page.
std::string At(size_t offset, const std::string& text, char fill = '.') {
  return std::string(offset, fill) + text;
}

TEST(PageAnswer, ChunksOfTwoReadsAndTheLaterChunkWins) {
  EXPECT_EQ(Answer(1, "=green>1.1.1.1</font>"), "1.1.1.1");
  EXPECT_EQ(Answer(1, At(0, "=green>1.1.1.1</font>") + At(4096 - 21, "=green>2.2.2.2</font>")), "2.2.2.2");
  // A later chunk without both markers leaves the earlier answer standing.
  EXPECT_EQ(Answer(1, At(0, "=green>1.1.1.1</font>") + At(4096 - 21, "=green>nothing")), "1.1.1.1");
  // The second read of a chunk belongs to the same chunk: a marker across 2048 is found.
  EXPECT_EQ(Answer(1, At(2045, "=green>3.3.3.3</font>")), "3.3.3.3");
  // A marker across 4096 lies in two chunks and is not found.
  EXPECT_EQ(Answer(1, At(4093, "=green>4.4.4.4</font>")), "<none>");
  EXPECT_EQ(Answer(0, ""), "<none>");
}

TEST(PageAnswer, TextStopsAtTheFirstNul) {
  std::string body = "=green>5.5.5.5";
  body.push_back('\0');
  body += "</font>";
  EXPECT_EQ(Answer(1, body), "<none>");
  std::string whole = "10.0.0.1";
  whole.push_back('\0');
  whole += "tail";
  EXPECT_EQ(Answer(2, whole), "10.0.0.1");
}

TEST(PageAnswer, WholeEntryTakesOnlyTheFirstChunkUncleaned) {
  std::string first = "198.51.100.1\r\n" + std::string(4096 - 14, 'x');
  ScriptedPage page(first + "second chunk");
  EXPECT_EQ(ReadPageAnswer(2, page).value_or("<none>"), first);
  EXPECT_EQ(page.reads(), 2);
}

TEST(PageAnswer, APageThatBreaksOffAnswersOnlyWithWhatCameWhole) {
  const std::string whole_chunk = "198.51.100.1 " + std::string(4096 - 13, 'x');
  struct Case {
    const char* name;
    int entry;
    std::string body;
    bool breaksOff;
    const char* answer;
  } cases[] = {
      {"marker text, then the end", 1, "=green>1.1.1.1</font>", false, "1.1.1.1"},
      {"marker text, then a failure", 1, "=green>1.1.1.1</font>", true, "<none>"},
      {"entry 0 marker text, then a failure", 0, "a \n1.1.1.1 b", true, "<none>"},
      // An answer from an earlier chunk does not stand when a later one breaks off: the last
      // chunk with both markers is unknown.
      {"failure in a later chunk", 1, At(0, "=green>1.1.1.1</font>") + At(4096 - 21, "more"), true, "<none>"},
      {"whole entry cut inside its first chunk", 2, "10.0.0.1", true, "<none>"},
      {"whole entry ends inside its first chunk", 2, "10.0.0.1", false, "10.0.0.1"},
      // The whole entry reads no further than its first chunk.
      {"whole entry, failure after its first chunk", 2, whole_chunk + "tail", true, whole_chunk.c_str()},
      {"nothing at all, then a failure", 1, "", true, "<none>"},
  };
  for (const Case& c : cases) {
    ScriptedPage page(c.body, c.breaksOff);
    EXPECT_EQ(ReadPageAnswer(c.entry, page).value_or("<none>"), c.answer) << c.name;
  }
}

TEST(PageAnswer, Utf8ChunksAreConverted) {
  // A character that the 8-bit set lacks becomes '?' (U+2603 is in no usual code page, nor in
  // the C locale).
  EXPECT_EQ(Answer(1, "<meta charset=utf-8>=green>\xE2\x98\x83 1.2.3.4</font>"), "? 1.2.3.4");
  EXPECT_EQ(Answer(1, "<meta charset=gbk>=green>\xC3\xA9 1.2.3.4</font>"), "\xC3\xA9 1.2.3.4");
  // Bytes that are not UTF-8 become '?': a stray continuation, a cut sequence (one '?' for
  // the part that could have begun a character), an overlong form, a surrogate.
  EXPECT_EQ(Answer(1,
                   "charset=utf-8 =green>\x80"
                   "a\xE2\x82 \xC0\xAF \xED\xA0\x80 \xF0\x9F\x98</font>"),
            "?a? ?? ??? ?");
}

}  // namespace
}  // namespace qx
