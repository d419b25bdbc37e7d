// update.log: the line format, the cut to printable text, and the rotation at its limit.
#include "log/update_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace qx {
namespace {

// Opens in binary so line ends arrive as they were written. A file that is missing reads as an
// empty string rather than an error, which is why the rotation test checks that the older text is
// not empty.
std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(UpdateLogTest, FormatsTheFieldsThatAreSet) {
  struct Case {
    LogEntry entry;
    const char* line;
  };
  // Sets each field that appears in the expected line, so the first case pins the order of the
  // keys. A value with a space in it is quoted; 1.25 seconds is printed with three decimals as
  // 1.250.
  LogEntry full;
  full.step = "fetch qx/2/6.0.BIN";
  full.outcome = "retry";
  full.httpStatus = 503;
  full.errorCode = "ServiceUnavailable";
  full.requestId = "5C3F00AA";
  full.bytes = 65536;
  full.seconds = 1.25;
  full.region = "hk";
  full.attempt = 2;
  full.detail = "from 0";
  LogEntry hostile;
  hostile.step = "fetch";
  hostile.errorCode = "Evil\n2026-01-01T00:00:00Z step=install outcome=ok";
  // The three bytes at the end are one UTF-8 character, but the cut works per byte, so three
  // question marks are expected. The quote and the backslash become question marks too.
  hostile.detail = std::string("quote\" back\\slash \xE4\xB8\xAD");
  const Case cases[] = {
      {full,
       "2005-11-17T18:49:58Z step=\"fetch qx/2/6.0.BIN\" outcome=retry status=503 code=ServiceUnavailable "
       "request_id=5C3F00AA bytes=65536 seconds=1.250 region=hk attempt=2 detail=\"from 0\""},
      {LogEntry{"install", "ok", 0, "", "", -1, -1, "", 0, ""},
       "2005-11-17T18:49:58Z step=install outcome=ok"},
      // A hostile answer cannot start a line of its own or break out of its quotes.
      {hostile,
       "2005-11-17T18:49:58Z step=fetch code=\"Evil?2026-01-01T00:00:00Z step=install outcome=ok\" "
       "detail=\"quote? back?slash ???\""},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatLogLine(c.entry, 1132253398), c.line);
}

TEST(UpdateLogTest, MovesAFullLogAsideAndKeepsOneOlderFile) {
  testing::TempDir folder;
  const std::string path = (folder.path() / "update.log").string();
  // With a limit of 300 bytes and lines of about 85, three lines fit and a fourth would not.
  // Twelve writes therefore fill the log more than once, which is what tests that an earlier older
  // file is replaced.
  UpdateLog log(platform::DefaultEnv(), path, 300);
  LogEntry entry{"fetch", "ok", 200, "", "", 1000, -1, "hk", 1, ""};
  for (int i = 0; i < 12; ++i) {
    entry.attempt = i + 1;
    log.Write(entry);
  }
  const std::string current = ReadText(path);
  const std::string older = ReadText(path + ".1");
  EXPECT_LE(current.size(), 300u);
  EXPECT_LE(older.size(), 300u);
  EXPECT_FALSE(older.empty());
  // The newest entry must be in the current file, not in the one moved aside.
  EXPECT_NE(current.find("attempt=12"), std::string::npos);
  EXPECT_EQ(current.find("attempt=1 "), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path + ".2"));
}

TEST(UpdateLogTest, LogStepWritesOnlyToALog) {
  testing::TempDir folder;
  const std::string path = (folder.path() / "update.log").string();
  // A null log must be accepted, so callers can report steps without having a log.
  LogStep(nullptr, {"nowhere", "ok", 0, "", "", -1, -1, "", 0, ""});
  UpdateLog log(platform::DefaultEnv(), path);
  LogStep(&log, {"after", "ok", 0, "", "", -1, -1, "", 0, ""});
  const std::string text = ReadText(path);
  EXPECT_EQ(text.find("nowhere"), std::string::npos);
  // Searches for the tail only, because the stamp comes from the real clock. The line break right
  // after the outcome shows that fields holding 0, -1 or an empty text are left out.
  EXPECT_NE(text.find("step=after outcome=ok\n"), std::string::npos);
}

// A machine whose wall clock reads one fixed second.
class StoppedWallClock : public platform::EnvWrapper {
 public:
  StoppedWallClock() : EnvWrapper(platform::DefaultEnv()) {}
  // The same second as in the format test, so the stamp is known and the whole file can be
  // compared exactly.
  int64_t UnixSeconds() override { return 1132253398; }
};

TEST(UpdateLogTest, StampsEachLineWithTheWallClockOfItsEnv) {
  testing::TempDir folder;
  const std::string path = (folder.path() / "update.log").string();
  StoppedWallClock env;
  UpdateLog log(env, path);
  LogStep(&log, StepNote("start", "ok", ""));
  EXPECT_EQ(ReadText(path), "2005-11-17T18:49:58Z step=start outcome=ok\n");
}

}  // namespace
}  // namespace qx
