// qxconfig as support staff and the demo run it: a real process in a temporary folder, with
// the key text from update.ini there or from --key-text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "deployment_defaults.h"
#include "settings/aes128.h"
#include "settings/encrypted_settings.h"
#include "settings/settings_record.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace qx {
namespace {

// Eight ASCII digits, the only form qxconfig takes as key text. The wrong-key cases below use
// 27182819, which differs in the last digit only.
constexpr char kKeyText[] = "27182818";

using Outcome = qx::testing::ChildRun;  // standard output and standard error together

// Each test has a fresh folder, and qxconfig runs with it as its working directory. A bare name in
// the arguments and Path(name) therefore mean the same file.
class QxconfigTest : public ::testing::Test {
 protected:
  // Runs qxconfig in the test folder with `arguments` (separated by spaces).
  Outcome Run(const std::string& arguments) {
    // Words are split at white space with no quoting, so one argument cannot contain a space. An
    // empty string gives no words at all, which is how the missing subcommand is tested.
    std::vector<std::string> words;
    std::istringstream split(arguments);
    for (std::string word; split >> word;) words.push_back(word);
    return qx::testing::RunToEnd(QX_BIN_DIR "/qxconfig", words, qx::testing::Stream::kRead,
                                 folder_.path().string());
  }

  std::string Path(const std::string& name) const { return (folder_.path() / name).string(); }

  void WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  void WriteFile(const std::string& name, const std::string& text) {
    WriteFile(name, std::vector<uint8_t>(text.begin(), text.end()));
  }
  std::vector<uint8_t> ReadFile(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    // A file that cannot be opened reads as empty, so a missing result shows up as a failed
    // comparison and not as an error of its own.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void WriteUpdateIni() {
    // Tests that skip this call have to pass --key-text, or qxconfig has no key text to work with.
    WriteFile("update.ini", std::string("[settings_file]\nkey_text = ") + kKeyText + "\n");
  }

  std::vector<uint8_t> DecryptFile(const std::string& name, const char* keyText = kKeyText) {
    std::vector<uint8_t> stored = ReadFile(name);
    std::vector<uint8_t> plain;
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used
    // in a function that returns one. After a failure the caller's comparison still runs.
    EXPECT_TRUE(DecryptSettings(stored.data(), stored.size(), keyText, &plain).ok());
    return plain;
  }

  qx::testing::TempDir folder_;
};

std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  // The bytes run 7, 138, 13 and so on modulo 256. As 131 is odd, all 256 values occur before the
  // sequence repeats, so moved or swapped bytes are noticed.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  return bytes;
}

TEST_F(QxconfigTest, HelpNamesEveryCommand) {
  Outcome help = Run("--help");
  EXPECT_EQ(help.exitCode, 0);
  for (const char* word : {"decrypt", "encrypt", "show", "set", "--key-text"}) {
    EXPECT_NE(help.output.find(word), std::string::npos) << word;
  }
}

TEST_F(QxconfigTest, SetCreatesAFileThatShowReads) {
  WriteUpdateIni();
  Outcome set = Run("set config.cfg --version 2.5.9999 --language 1033");
  ASSERT_EQ(set.exitCode, 0) << set.output;
  Outcome show = Run("show config.cfg");
  ASSERT_EQ(show.exitCode, 0) << show.output;
  // The minor number is printed with at least two digits: 5 goes in and 05 comes out.
  EXPECT_EQ(show.output, "version 2.05.9999\nlanguage 1033\n");

  // The stored size is a plain number, not computed from the library's constants, so a change to
  // the file layout fails here.
  EXPECT_EQ(ReadFile("config.cfg").size(), 2232u);
  // No config.cfg existed, so every field that was not set must hold its default.
  SettingsRecord expected = DefaultSettingsRecord();
  expected.setVersion(2, 5, 9999);
  expected.setLanguage(1033);
  EXPECT_EQ(DecryptFile("config.cfg"),
            std::vector<uint8_t>(expected.bytes, expected.bytes + kSettingsRecordSize));
}

TEST_F(QxconfigTest, SetChangesOnlyItsFieldsAndDrawsANewSeed) {
  std::vector<uint8_t> plain = Pattern(3000);
  std::vector<uint8_t> encrypted;
  ASSERT_TRUE(EncryptSettings(plain.data(), plain.size(), kKeyText, 777, &encrypted));
  WriteFile("config.cfg", encrypted);
  Outcome set = Run("set config.cfg --language 2052 --key-text " + std::string(kKeyText));
  ASSERT_EQ(set.exitCode, 0) << set.output;
  EXPECT_NE(ReadFile("config.cfg"), encrypted);

  std::vector<uint8_t> expected = plain;
  // 2052 is 0x0804, stored least significant byte first at offset 48. Everything else must
  // survive, including the bytes after the settings record, which is shorter than these 3000
  // bytes.
  const uint8_t language[4] = {0x04, 0x08, 0, 0};
  std::copy(language, language + 4, expected.begin() + 48);
  EXPECT_EQ(DecryptFile("config.cfg"), expected);
}

TEST_F(QxconfigTest, EncryptAndDecryptRoundTrip) {
  // 3000 is 11 x 256 + 184, so the data ends in a partial chunk.
  std::vector<uint8_t> plain = Pattern(3000);
  WriteFile("plain.bin", plain);
  const std::string key = " --key-text " + std::string(kKeyText);
  ASSERT_EQ(Run("encrypt plain.bin config.cfg" + key).exitCode, 0);
  // Eleven whole chunks, each padded by a block, the last 184 bytes padded to 192, the trailer.
  EXPECT_EQ(ReadFile("config.cfg").size(),
            11 * (kSettingsChunkSize + kAesBlockSize) + 192 + kSettingsTrailerSize);
  // The library decrypts the file before the tool does, so matching mistakes in the tool's two
  // directions cannot cancel out.
  EXPECT_EQ(DecryptFile("config.cfg"), plain);
  ASSERT_EQ(Run("decrypt config.cfg back.bin" + key).exitCode, 0);
  EXPECT_EQ(ReadFile("back.bin"), plain);
}

TEST_F(QxconfigTest, ShowsAFileWrittenElsewhere) {
  // The key text differs from kKeyText and comes from the command line alone. Run splits at
  // spaces, so the source folder's path must have none.
  Outcome show =
      Run("show " QX_SOURCE_DIR "/tests/unit/settings/fixtures/settings_2_05_0100.cfg --key-text 31415926");
  ASSERT_EQ(show.exitCode, 0) << show.output;
  EXPECT_EQ(show.output, "version 2.05.0100\nlanguage 1033\n");
}

TEST_F(QxconfigTest, FailuresExitNonZeroWithAMessageAndTouchNothing) {
  WriteUpdateIni();
  ASSERT_EQ(Run("set config.cfg --version 1.5.100").exitCode, 0);
  const std::vector<uint8_t> before = ReadFile("config.cfg");
  struct Case {
    const char* arguments;
    const char* message;
  };
  // update.ini holds the right key throughout, so the wrong-key cases also show that --key-text
  // wins over it. The encrypt case names the existing config.cfg as its output: a missing input
  // must not empty it.
  const Case cases[] = {
      {"show config.cfg --key-text 27182819", "does not decrypt"},
      {"set config.cfg --language 1033 --key-text 27182819", "does not decrypt"},
      {"decrypt config.cfg out.bin --key-text 27182819", "does not decrypt"},
      {"show config.cfg --key-text 1234", "8 ASCII digits"},
      {"show missing.cfg", "cannot read"},
      {"encrypt missing.bin config.cfg", "cannot read"},
      {"set config.cfg --version 2.x.1", "MAJOR.MINOR.BUILD"},
      {"set config.cfg --version 2.1", "MAJOR.MINOR.BUILD"},
      {"set config.cfg --version -2.1.0", "MAJOR.MINOR.BUILD"},
      {"set config.cfg --language abc", "language"},
      {"set config.cfg", "nothing to set"},
      {"", "subcommand"},
      {"show", "FILE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    Outcome outcome = Run(c.arguments);
    EXPECT_NE(outcome.exitCode, 0);
    EXPECT_NE(outcome.output.find(c.message), std::string::npos) << outcome.output;
    // Compared after each case, so the trace names the command that changed the file.
    EXPECT_EQ(ReadFile("config.cfg"), before);
    EXPECT_FALSE(std::filesystem::exists(Path("out.bin")));
  }

  // A plain file is not a settings file: shown as an error, left as it is.
  WriteFile("plain.cfg", Pattern(kSettingsRecordSize));
  Outcome plain = Run("show plain.cfg");
  EXPECT_EQ(plain.exitCode, 1);
  EXPECT_NE(plain.output.find("does not decrypt"), std::string::npos);
}

TEST_F(QxconfigTest, NoKeyTextAnywhere) {
  // A key text built into qxconfig would be used when no other is given, and this failure could
  // not occur.
  if (std::string(QX_DEFAULT_KEY_TEXT).size() > 0) GTEST_SKIP() << "built with a default key text";
  Outcome outcome = Run("set config.cfg --language 1033");
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_NE(outcome.output.find("no key text"), std::string::npos) << outcome.output;
  // set creates a missing file when it succeeds, so its absence shows that the key text is needed
  // before anything is written.
  EXPECT_FALSE(std::filesystem::exists(Path("config.cfg")));
}

}  // namespace
}  // namespace qx
