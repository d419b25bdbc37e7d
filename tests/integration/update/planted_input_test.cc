// Whole runs of Update.exe with files planted in the installation folder: a FIFO under the name
// of a file the updater opens, a huge update.ini, config.cfg as a link to someone's private
// file. Each run ends, starts the host and says in update.log what it refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/update_scenario.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using qx::testing::ReadText;
using qx::testing::UpdateScenario;

constexpr int32_t kEnglish = 1033;

class PlantedInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s.InstallHost("2.5.9999");
    s.MakeSigningKey();
    s.StartStore();
  }

  // Runs the updater on what the case planted; the host must have run once.
  std::string RunAndExpectTheHost() {
    EXPECT_EQ(s.RunUpdater(30s), 0) << "the run did not end";
    EXPECT_EQ(s.HostRuns(), std::vector<std::string>{"2.5.9999"});
    // A planted log is not read here either: opening a FIFO would wait for a writer.
    if (!std::filesystem::is_regular_file(s.Install("update.log"))) return "";
    return ReadText(s.Install("update.log"));
  }

  void Reset() {
    for (const char* name : {"update.log", "host-runs.log", "config.cfg", "config.cfg.bad", "update.ini"}) {
      std::filesystem::remove(s.Install(name));
    }
  }

  UpdateScenario s;
};

TEST_F(PlantedInputTest, AFifoUnderTheNameOfAnyFileTheUpdaterOpensIsRefusedAndTheHostStarts) {
  struct Case {
    const char* fifo;
    const char* logged;  // empty: nothing can be logged (the log itself is the FIFO)
  };
  const Case cases[] = {
      {"config.cfg", "config.cfg cannot be opened for reading and writing"},
      {"update.ini", "update.ini cannot be read"},
      {"update.log", ""},
  };
  s.StartUpdateServer("2.5.9999", 1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fifo);
    Reset();
    s.WriteUpdateIni();
    s.WriteRecord(2, 5, 9999, kEnglish);
    std::filesystem::remove(s.Install(c.fifo));
    ASSERT_EQ(::mkfifo(s.Install(c.fifo).c_str(), 0644), 0);
    const std::string log = RunAndExpectTheHost();
    if (*c.logged) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
      EXPECT_NE(log.find("not a plain file"), std::string::npos) << log;
    }
    std::filesystem::remove(s.Install(c.fifo));
  }
}

TEST_F(PlantedInputTest, AFifoAsTheResumeFileIsRefusedAndTheUpdateStillInstalls) {
  const std::string key = "qx/2/6.0.BIN";
  const std::string package = s.Pack("2.6.0");
  s.Publish(UpdateScenario::kBucketHk, key, package);
  s.Publish(UpdateScenario::kBucketHk, key + ".sig", s.Sign(package, key));
  s.StartUpdateServer("2.6.0", qx::testing::ReadBytes(package).size());
  Reset();
  s.WriteUpdateIni();
  s.WriteRecord(2, 5, 9999, kEnglish);
  ASSERT_EQ(::mkfifo(s.Install("2.6.0.BIN.resume").c_str(), 0644), 0);
  EXPECT_EQ(s.RunUpdater(30s), 0) << "the run did not end";
  EXPECT_EQ(s.HostRuns(), std::vector<std::string>{"2.6.0"});
  EXPECT_FALSE(std::filesystem::exists(s.Install("2.6.0.BIN.resume")));
}

TEST_F(PlantedInputTest, AnUpdateIniPastItsCapIsNotReadAndTheHostStarts) {
  s.StartUpdateServer("2.5.9999", 1000);
  Reset();
  s.WriteRecord(2, 5, 9999, kEnglish);
  s.WriteUpdateIni();
  {
    std::ofstream ini(s.Install("update.ini"), std::ios::app);
    const std::string comment = "; " + std::string(1022, 'x') + "\n";
    for (int i = 0; i < 1100; ++i) ini << comment;  // about 1.1 MiB
  }
  const std::string log = RunAndExpectTheHost();
  EXPECT_NE(log.find("update.ini cannot be read"), std::string::npos) << log;
  EXPECT_NE(log.find("larger than 1048576 bytes"), std::string::npos) << log;
}

TEST_F(PlantedInputTest, ADamagedConfigLinkedToAPrivateFileLeavesOnlyAPrivateCopy) {
  s.StartUpdateServer("2.5.9999", 1000);
  Reset();
  s.WriteUpdateIni();
  const std::string secret = s.Work("private-file");
  qx::testing::WriteText(secret, std::string(3000, 's'));
  ::chmod(secret.c_str(), 0600);
  std::filesystem::create_symlink(secret, s.Install("config.cfg"));
  const std::string log = RunAndExpectTheHost();
  ASSERT_TRUE(std::filesystem::exists(s.Install("config.cfg.bad"))) << log;
  struct stat info {};
  ASSERT_EQ(::lstat(s.Install("config.cfg.bad").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadText(secret), std::string(3000, 's')) << "the linked file must not be written";
}

}  // namespace
}  // namespace qx
