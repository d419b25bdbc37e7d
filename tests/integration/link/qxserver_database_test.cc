// qxserver's profile database against a real SQLite file and a real PostgreSQL server that the
// test starts itself: the rows the clients' Hellos become, a database that goes away and comes
// back, two servers sharing one port and one database, and the fleet report.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fleet_report.h"
#include "link/machine_profile.h"
#include "link/wire.h"
#include "loopback.h"
#include "platform/clock.h"
#include "postgres_server.h"
#include "profile_store.h"
#include "record_queue.h"
#include "rollout.h"
#include "server_process.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace qx {
namespace {

using testing::Fd;
using testing::PostgresServer;
using testing::ServerProcess;
using testing::TempDir;

// Machine `i`: every field that the database keeps differs from machine to machine.
MachineProfile Machine(int i) {
  MachineProfile profile;
  profile.procIdCount = 1 + static_cast<uint32_t>(i % 3);
  profile.processorCount = 2u << (i % 4);
  profile.cpuClockMHz = 2000 + static_cast<uint32_t>(i);
  profile.physicalMemoryMB = 1024 + 512 * static_cast<uint32_t>(i);
  profile.reserved = static_cast<uint32_t>(i);
  profile.fixedByte = 2;
  profile.osMajor = static_cast<uint8_t>(i % 2 ? 10 : 6);
  profile.osMinor = static_cast<uint8_t>(i % 2 ? 0 : 1);
  profile.languageId = static_cast<uint16_t>(i % 2 ? 1033 : 2052);
  SetProfileText(profile.publicAddress, kPublicAddressSize, "198.51.100." + std::to_string(i));
  SetProfileText(profile.tag, kProfileTagSize, kProfileTag);
  return profile;
}

// Sends machine `i`'s Hello on a fresh connection; the offer's version, or "" when none came.
std::string OfferFor(uint16_t port, int i) {
  Fd client = testing::ConnectLoopback(port);
  const auto hello = EncodeHello(Machine(i));
  testing::WriteAll(client.get(), std::vector<uint8_t>(hello.begin(), hello.end()));
  const std::vector<uint8_t> bytes = testing::ReadBytes(client.get(), kVersionOfferSize);
  if (bytes.size() != kVersionOfferSize) return "";
  const VersionOffer offer = DecodeVersionOfferBody(bytes.data() + 2);
  return std::to_string(offer.major) + "." + std::to_string(offer.minor) + "." + std::to_string(offer.build);
}

// The rows of the database, one text per row, in the order of the machines' memory.
std::vector<std::string> StoredRows(const std::string& url) {
  std::string error;
  auto store = server::ConnectProfileStore(url, &error);
  server::QueryRows rows;
  if (!store ||
      !store->Query("SELECT instance, peer, address, CASE WHEN offered THEN 1 ELSE 0 END, proc_id_count, "
                    "processor_count, cpu_clock_mhz, physical_memory_mb, reserved, public_address, "
                    "fixed_byte, os_major, os_minor, language_id, tag FROM qx_profiles "
                    "WHERE received >= $1 ORDER BY physical_memory_mb, instance",
                    0, &rows, &error)) {
    ADD_FAILURE() << error;
    return {};
  }
  std::vector<std::string> texts;
  for (const auto& row : rows) {
    std::string text;
    for (const std::string& value : row) text += value + "|";
    texts.push_back(text);
  }
  return texts;
}

// The row machine `i` should become, with the peer's port left out.
std::string ExpectedRow(int i, const std::string& instance, bool offered) {
  const MachineProfile p = Machine(i);
  return instance + "|127.0.0.1|" + (offered ? "1" : "0") + "|" + std::to_string(p.procIdCount) + "|" +
         std::to_string(p.processorCount) + "|" + std::to_string(p.cpuClockMHz) + "|" +
         std::to_string(p.physicalMemoryMB) + "|" + std::to_string(p.reserved) + "|" + p.publicAddress +
         "|2|" + std::to_string(p.osMajor) + "|" + std::to_string(p.osMinor) + "|" +
         std::to_string(p.languageId) + "|" + p.tag + "|";
}

// A row's text without the peer column ("127.0.0.1:PORT"), which the test cannot know.
std::string WithoutPeer(const std::string& row) {
  const size_t first = row.find('|');
  const size_t second = row.find('|', first + 1);
  EXPECT_EQ(row.compare(first + 1, 10, "127.0.0.1:"), 0) << row;
  return row.substr(0, first + 1) + row.substr(second + 1);
}

long Count(const std::string& line, const std::string& name) {
  const size_t at = line.find(" " + name + " ");
  return at == std::string::npos ? -1 : std::stol(line.substr(at + name.size() + 2));
}

std::string Summary(ServerProcess& server) {
  server.Stop();
  for (std::string line = server.ReadLine(); !line.empty(); line = server.ReadLine()) {
    if (line.rfind("stopped:", 0) == 0) return line;
  }
  return "";
}

// Runs qxserver with `arguments` and returns what it printed (standard error too).
std::string RunQxserver(const std::vector<std::string>& arguments) {
  return testing::RunToEnd(QX_BIN_DIR "/qxserver", arguments).output;
}

// Each test runs against both databases; the PostgreSQL server is the test's own.
class ProfileDatabase : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string(GetParam()) == "sqlite") {
      url_ = "sqlite:" + folder_.File("profiles.db");
      return;
    }
    if (PostgresServer::BinaryFolder().empty())
      GTEST_SKIP() << "PostgreSQL is not installed (/usr/lib/postgresql/*/bin)";
    postgres_ = std::make_unique<PostgresServer>();
    ASSERT_TRUE(postgres_->ok()) << "the test's PostgreSQL server did not start: " << postgres_->LogTail();
    url_ = postgres_->url();
  }

  TempDir folder_;
  std::string url_;
  std::unique_ptr<PostgresServer> postgres_;
};

INSTANTIATE_TEST_SUITE_P(Both, ProfileDatabase, ::testing::Values("sqlite", "postgresql"));

TEST_P(ProfileDatabase, EachHelloBecomesARowOfWhatTheClientSent) {
  constexpr int kMachines = 8;
  const std::string lines = folder_.File("profiles.jsonl");
  ServerProcess server({"--offer", "2.6.0", "--size-bytes", "1000", "--rollout-percent", "50",
                        "--rollout-seed", "s", "--profiles-db", url_, "--profiles", lines, "--instance",
                        "alpha"});
  ASSERT_NE(server.port(), 0);
  std::vector<std::string> expected;
  for (int i = 0; i < kMachines; ++i) {
    const bool inside = server::RolloutBucket("s", "127.0.0.1", Machine(i)) < 5000;
    EXPECT_EQ(OfferFor(server.port(), i), inside ? "2.6.0" : "0.0.0") << "machine " << i;
    expected.push_back(ExpectedRow(i, "alpha", inside));
  }
  const std::string summary = Summary(server);
  EXPECT_EQ(Count(summary, "profile_rows_dropped"), 0) << summary;

  std::vector<std::string> rows = StoredRows(url_);
  for (std::string& row : rows) row = WithoutPeer(row);
  EXPECT_EQ(rows, expected);
  // The JSON-lines file is written beside the database.
  std::ifstream file(lines);
  int count = 0;
  for (std::string line; std::getline(file, line);) ++count;
  EXPECT_EQ(count, kMachines);
}

// Four machines, one of them twice; one seen 40 days ago, one 3 days ago, the others today.
std::deque<server::HelloRecord> KnownRows(int64_t now) {
  struct Known {
    const char* address;
    uint32_t memory;
    uint32_t processors;
    uint8_t osMajor;
    uint8_t osMinor;
    uint16_t language;
    bool offered;
    int64_t daysAgo;
  };
  const Known known[] = {
      {"10.0.0.1", 1024, 2, 6, 1, 2052, true, 0},   {"10.0.0.1", 1024, 2, 6, 1, 2052, true, 0},
      {"10.0.0.2", 3072, 4, 10, 0, 1033, false, 0}, {"10.0.0.3", 16384, 8, 10, 0, 1033, true, 3},
      {"10.0.0.4", 8192, 4, 6, 1, 2052, false, 40},
  };
  std::deque<server::HelloRecord> rows;
  for (const Known& k : known) {
    MachineProfile profile;
    profile.physicalMemoryMB = k.memory;
    profile.processorCount = k.processors;
    profile.osMajor = k.osMajor;
    profile.osMinor = k.osMinor;
    profile.languageId = k.language;
    server::HelloRecord row;
    row.address = k.address;
    row.peer = std::string(k.address) + ":50000";
    row.offered = k.offered;
    row.release = k.offered ? (k.osMajor == 6 ? "2.5.9" : "2.6.0") : "";
    row.unixSeconds = now - k.daysAgo * 86400;
    row.profile = EncodeMachineProfile(profile);
    rows.push_back(row);
  }
  return rows;
}

TEST_P(ProfileDatabase, TheReportCountsDistinctMachines) {
  const int64_t now = platform::UnixSeconds();
  {
    std::string error;
    auto store = server::ConnectProfileStore(url_, &error);
    ASSERT_TRUE(store) << error;
    ASSERT_TRUE(store->CreateSchema(&error)) << error;
    ASSERT_TRUE(store->InsertRows(KnownRows(now), "known", &error)) << error;
  }
  const std::string today = server::DayText(now / 86400);
  const std::string three_days_ago = server::DayText(now / 86400 - 3);
  const std::string forty_days_ago = server::DayText((now - 40 * 86400) / 86400);
  EXPECT_EQ(RunQxserver({"report", "--json", "--profiles-db", url_}),
            "{\"since\":0,\"machines\":4,\"hellos\":5,"
            "\"os_version\":{\"6.1\":2,\"10.0\":2},"
            "\"language\":{\"1033\":2,\"2052\":2},"
            "\"memory\":{\"<2 GB\":1,\"2-4 GB\":1,\"8-16 GB\":1,\">=16 GB\":1},"
            "\"processors\":{\"2\":1,\"4\":2,\"8\":1},"
            "\"offered\":{\"not offered\":2,\"offered\":2},"
            "\"release\":{\"2.5.9\":1,\"2.6.0\":1,\"none\":2},"
            "\"day\":{\"" +
                forty_days_ago + "\":1,\"" + three_days_ago + "\":1,\"" + today + "\":2}}\n");

  const std::string recent = RunQxserver({"report", "--since", "30", "--profiles-db", url_});
  EXPECT_EQ(recent.substr(0, recent.find('\n')),
            "machines 3, hellos 4, since " + server::DayText(now / 86400 - 30));
  EXPECT_NE(recent.find("by memory\n"
                        "  <2 GB                   1   33.3%\n"
                        "  2-4 GB                  1   33.3%\n"
                        "  >=16 GB                 1   33.3%\n"),
            std::string::npos)
      << recent;
  EXPECT_NE(recent.find("by offer\n"
                        "  not offered             1   33.3%\n"
                        "  offered                 2   66.7%\n"),
            std::string::npos)
      << recent;
}

// Runs `sql` on the database itself, past the store, as an older server did.
void ExecuteByHand(const std::string& url, const std::string& sql) {
  if (url.rfind("sqlite:", 0) == 0) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(url.substr(7).c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << message;
    sqlite3_free(message);
    sqlite3_close(db);
    return;
  }
  PGconn* connection = PQconnectdb(url.c_str());
  ASSERT_EQ(PQstatus(connection), CONNECTION_OK) << PQerrorMessage(connection);
  PGresult* result = PQexec(connection, sql.c_str());
  EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(connection);
  PQclear(result);
  PQfinish(connection);
}

// The table as servers made it before they recorded the release offered, with three machines:
// two offered the release of the day, one not.
void MakeTableOfAnOlderServer(const std::string& url, int64_t now) {
  const std::string received = std::to_string(now);
  std::string sql =
      "CREATE TABLE qx_profiles (received BIGINT NOT NULL, instance TEXT NOT NULL, peer TEXT NOT NULL, "
      "address TEXT NOT NULL, offered BOOLEAN NOT NULL, proc_id_count BIGINT NOT NULL, "
      "processor_count BIGINT NOT NULL, cpu_clock_mhz BIGINT NOT NULL, physical_memory_mb BIGINT NOT NULL, "
      "reserved BIGINT NOT NULL, public_address TEXT NOT NULL, fixed_byte INTEGER NOT NULL, "
      "os_major INTEGER NOT NULL, os_minor INTEGER NOT NULL, language_id INTEGER NOT NULL, tag TEXT NOT "
      "NULL);"
      "CREATE INDEX qx_profiles_received ON qx_profiles (received);";
  const char* const machines[] = {"'10.0.0.1', TRUE, 1, 2, 2400, 1024", "'10.0.0.1', TRUE, 1, 2, 2400, 1024",
                                  "'10.0.0.2', TRUE, 1, 4, 3000, 8192",
                                  "'10.0.0.3', FALSE, 1, 8, 3600, 16384"};
  for (const char* machine : machines) {
    sql += "INSERT INTO qx_profiles VALUES (" + received + ", 'old', '10.0.0.9:50000', " + machine +
           ", 0, '', 2, 10, 0, 1033, 'tag');";
  }
  ExecuteByHand(url, sql);
}

std::string ReleaseTable(const std::string& json) {
  const size_t start = json.find("\"release\":");
  return start == std::string::npos ? json : json.substr(start, json.find('}', start) - start + 1);
}

// A database no server of this release has opened lacks the release column: the report reads it
// as it stands, the machines offered a release counted under an unknown one, and changes nothing.
TEST_P(ProfileDatabase, TheReportReadsATableMadeBeforeReleasesWereRecorded) {
  MakeTableOfAnOlderServer(url_, platform::UnixSeconds());
  const testing::ChildRun old =
      testing::RunToEnd(QX_BIN_DIR "/qxserver", {"report", "--json", "--profiles-db", url_});
  ASSERT_EQ(old.exitCode, 0) << old.output;
  EXPECT_NE(old.output.find("\"machines\":3,\"hellos\":4,"), std::string::npos) << old.output;
  EXPECT_NE(old.output.find("\"offered\":{\"not offered\":1,\"offered\":2}"), std::string::npos)
      << old.output;
  EXPECT_EQ(ReleaseTable(old.output), "\"release\":{\"none\":1,\"unknown\":2}");
  const std::string text = RunQxserver({"report", "--profiles-db", url_});
  EXPECT_NE(text.find("by release offered\n"
                      "  none                    1   33.3%\n"
                      "  unknown                 2   66.7%\n"),
            std::string::npos)
      << text;
  {
    std::string error;
    auto store = server::ConnectProfileStore(url_, &error, false);
    ASSERT_TRUE(store) << error;
    bool has = true;
    ASSERT_TRUE(store->HasColumn("offered_release", &has, &error)) << error;
    EXPECT_FALSE(has) << "the report only reads";
  }

  // A server adds the column; the rows from before it stay unknown, the new ones name their release.
  ServerProcess server({"--offer", "2.6.0", "--size-bytes", "1", "--profiles-db", url_});
  ASSERT_NE(server.port(), 0);
  EXPECT_EQ(OfferFor(server.port(), 1), "2.6.0");
  Summary(server);
  EXPECT_EQ(ReleaseTable(RunQxserver({"report", "--json", "--profiles-db", url_})),
            "\"release\":{\"2.6.0\":1,\"none\":1,\"unknown\":2}");
}

// The database goes away while clients keep coming: every client still gets its offer, the rows
// meanwhile are dropped and counted, and once it is back the writer connects again by itself.
TEST(ProfileDatabasePostgres, AStoppedDatabaseLosesRowsNotClients) {
  if (PostgresServer::BinaryFolder().empty())
    GTEST_SKIP() << "PostgreSQL is not installed (/usr/lib/postgresql/*/bin)";
  PostgresServer postgres;
  ASSERT_TRUE(postgres.ok()) << postgres.LogTail();
  ServerProcess server({"--offer", "2.6.0", "--size-bytes", "1000", "--profiles-db", postgres.url()});
  ASSERT_NE(server.port(), 0);
  int hellos = 0;
  auto hello = [&] {
    EXPECT_EQ(OfferFor(server.port(), hellos % 16), "2.6.0") << "hello " << hellos;
    ++hellos;
  };
  auto stored = [&] { return StoredRows(postgres.url()).size(); };

  for (int i = 0; i < 10; ++i) hello();
  ASSERT_TRUE(testing::WaitFor([&] { return stored() == 10; }));
  postgres.Stop();
  for (int i = 0; i < 10; ++i) hello();
  ASSERT_TRUE(postgres.Start()) << postgres.LogTail();
  // Rows come back within the writer's longest back-off; a Hello every 100 ms, for at most a minute.
  for (int round = 0; round < 600 && stored() <= 10; ++round) {
    hello();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(testing::WaitFor([&] { return stored() > 10; })) << postgres.LogTail();

  const std::string summary = Summary(server);
  const long dropped = Count(summary, "profile_rows_dropped");
  EXPECT_GE(dropped, 10) << summary;
  EXPECT_EQ(Count(summary, "hellos"), hellos) << summary;
  EXPECT_EQ(static_cast<long>(stored()) + dropped, hellos) << summary;
}

// Two servers listen on one port and write to one database; each row names its server.
TEST(ProfileDatabasePostgres, TwoServersShareAPortAndADatabase) {
  if (PostgresServer::BinaryFolder().empty())
    GTEST_SKIP() << "PostgreSQL is not installed (/usr/lib/postgresql/*/bin)";
  PostgresServer postgres;
  ASSERT_TRUE(postgres.ok()) << postgres.LogTail();
  ServerProcess first({"--offer", "2.6.0", "--size-bytes", "1000", "--profiles-db", postgres.url(),
                       "--instance", "a", "--reuse-port"});
  ASSERT_NE(first.port(), 0);
  ServerProcess second({"--offer", "2.6.0", "--size-bytes", "1000", "--profiles-db", postgres.url(),
                        "--instance", "b", "--reuse-port"},
                       false, "127.0.0.1:" + std::to_string(first.port()));
  ASSERT_EQ(second.port(), first.port());

  constexpr int kClients = 48;
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(OfferFor(first.port(), i), "2.6.0") << "client " << i;
  const long first_hellos = Count(Summary(first), "hellos");
  const long second_hellos = Count(Summary(second), "hellos");
  EXPECT_EQ(first_hellos + second_hellos, kClients);
  EXPECT_GT(first_hellos, 0);
  EXPECT_GT(second_hellos, 0);

  long rows_of_a = 0;
  long rows_of_b = 0;
  for (const std::string& row : StoredRows(postgres.url()))
    (row.rfind("a|", 0) == 0 ? rows_of_a : rows_of_b)++;
  EXPECT_EQ(rows_of_a, first_hellos);
  EXPECT_EQ(rows_of_b, second_hellos);
}

TEST(ProfileDatabaseUrl, APasswordNeverReachesTheOutput) {
  const std::string output = RunQxserver({"--listen", "127.0.0.1:0", "--offer", "1.0.0", "--size-bytes", "1",
                                          "--profiles-db", "postgresql://qx:s3cret@127.0.0.1:1/x"});
  EXPECT_EQ(output.find("s3cret"), std::string::npos) << output;
  EXPECT_NE(output.find("postgresql://qx:***@127.0.0.1:1/x"), std::string::npos) << output;
}

TEST(ProfileDatabaseUrl, TheReportOfAMissingFileFailsAndCreatesNothing) {
  TempDir folder;
  const std::string path = folder.File("missing.db");
  const std::string output = RunQxserver({"report", "--profiles-db", "sqlite:" + path});
  EXPECT_EQ(output.rfind("qxserver report: the profile database sqlite:" + path + ": ", 0), 0u) << output;
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace qx
