// qxserver as operators run it: several servers started at once on a fresh database, a port that
// is taken, SIGHUP under load, the health and readiness endpoints, the cap per source address
// against a flood of idle connections, the metrics port under silent connections, and Hellos that
// no updater sends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/machine_profile.h"
#include "link/wire.h"
#include "loopback.h"
#include "postgres_server.h"
#include "profile_store.h"
#include "server_process.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using testing::Fd;
using testing::PostgresServer;
using testing::ServerProcess;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

MachineProfile Updater(int i) {
  MachineProfile profile;
  profile.procIdCount = 1;
  profile.processorCount = 4;
  profile.physicalMemoryMB = 4096 + static_cast<uint32_t>(i);
  profile.fixedByte = 2;
  profile.osMajor = 10;
  profile.languageId = 1033;
  SetProfileText(profile.publicAddress, kPublicAddressSize, kNoPublicAddress);
  SetProfileText(profile.tag, kProfileTagSize, kProfileTag);
  return profile;
}

std::vector<uint8_t> HelloOf(const MachineProfile& profile) {
  const auto hello = EncodeHello(profile);
  return {hello.begin(), hello.end()};
}

// A connection to 127.0.0.1:`port` from the loopback address `source` (any of 127.0.0.0/8).
Fd ConnectFrom(const char* source, uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port is picked at connect, for the whole address pair, so many connections fit.
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source, &local.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return Fd();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return Fd();
  return fd;
}

// The offer's version for one Hello on a fresh connection, or "" when none came within `limit`.
std::string VersionOfferedTo(const MachineProfile& profile, uint16_t port, const char* source = "127.0.0.1",
                             std::chrono::milliseconds limit = 10s) {
  Fd client = ConnectFrom(source, port);
  if (!client || !testing::WriteAll(client.get(), HelloOf(profile))) return "";
  uint8_t bytes[kVersionOfferSize];
  if (!testing::ReadExactly(client.get(), bytes, sizeof bytes, limit)) return "";
  const VersionOffer offer = DecodeVersionOfferBody(bytes + 2);
  return std::to_string(offer.major) + "." + std::to_string(offer.minor) + "." + std::to_string(offer.build);
}

// The status line and body of `method` `path` (the whole head with `whole_head`), or "" when no
// whole answer came within `limit`.
std::string Ask(uint16_t port, const std::string& method, const std::string& path, bool whole_head,
                std::chrono::milliseconds limit = 10s) {
  Fd client = testing::ConnectLoopback(port);
  const std::string request = method + " " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  if (!client || !testing::WriteAll(client.get(), request.data(), request.size())) return "";
  const auto end = Clock::now() + limit;
  std::string answer;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd p{client.get(), POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) return "";
    char buffer[4096];
    const ssize_t got = ::recv(client.get(), buffer, sizeof buffer, 0);
    if (got < 0) return "";
    if (got == 0) break;
    answer.append(buffer, static_cast<size_t>(got));
  }
  const size_t head_end = answer.find("\r\n\r\n");
  if (head_end == std::string::npos) return "";
  if (whole_head) return answer;
  return answer.substr(0, answer.find("\r\n")) + "\n" + answer.substr(head_end + 4);
}

std::string Get(uint16_t port, const std::string& path, std::chrono::milliseconds limit = 10s) {
  return Ask(port, "GET", path, false, limit);
}

// The metrics port the server announced on its second line.
uint16_t MetricsPort(ServerProcess& server) {
  const std::string announced = server.ReadLine();
  const size_t colon = announced.rfind(':');
  EXPECT_EQ(announced.rfind("metrics on http://127.0.0.1:", 0), 0u) << announced;
  return colon == std::string::npos ? 0 : static_cast<uint16_t>(std::stoi(announced.substr(colon + 1)));
}

// One sample's value in a metrics answer ("qxserver_clients_connected"), or -1.
double Sample(const std::string& metrics, const std::string& name) {
  const size_t at = metrics.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::stod(metrics.substr(at + name.size() + 2));
}

long Count(const std::string& line, const std::string& name) {
  const size_t at = line.find(" " + name + " ");
  return at == std::string::npos ? -1 : std::stol(line.substr(at + name.size() + 2));
}

// The summary line of a stopped server.
std::string Summary(ServerProcess& server) {
  server.Stop();
  for (std::string line = server.ReadLine(); !line.empty(); line = server.ReadLine()) {
    if (line.rfind("stopped:", 0) == 0) return line;
  }
  return "";
}

// Lets this test hold as many descriptors as it may.
void RaiseOwnDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

size_t OwnDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  return static_cast<size_t>(limit.rlim_cur);
}

// `count` servers started at the same moment on one database: each must come up, answer and
// write its rows. The schema is made by whichever comes first; the others wait for its lock.
void StartTogether(const std::string& url, int count) {
  std::vector<std::unique_ptr<testing::Child>> children;
  testing::ChildOptions options;
  options.output = testing::Stream::kRead;
  options.errors = testing::Stream::kRead;
  for (int i = 0; i < count; ++i) {
    children.push_back(std::make_unique<testing::Child>(
        QX_BIN_DIR "/qxserver",
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--offer", "2.6.0", "--size-bytes", "1",
                                 "--profiles-db", url, "--instance", "s" + std::to_string(i)},
        options));
  }
  std::vector<uint16_t> ports;
  for (int i = 0; i < count; ++i) {
    std::string line;
    std::string seen;
    for (int lines = 0; lines < 10; ++lines) {
      line = ServerProcess::WithoutStamp(children[static_cast<size_t>(i)]->ReadLine(60s));
      seen += line + "\n";
      if (line.empty() || line.rfind("listening on ", 0) == 0) break;
    }
    ASSERT_EQ(line.rfind("listening on 127.0.0.1:", 0), 0u) << "server " << i << " of " << count << ":\n"
                                                            << seen;
    ports.push_back(static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1))));
  }
  for (int i = 0; i < count; ++i)
    EXPECT_EQ(VersionOfferedTo(Updater(i), ports[static_cast<size_t>(i)]), "2.6.0");
  for (auto& child : children) EXPECT_EQ(child->Stop(), 0);
  std::string error;
  auto store = server::ConnectProfileStore(url, &error);
  ASSERT_TRUE(store) << error;
  server::QueryRows rows;
  ASSERT_TRUE(
      store->Query("SELECT DISTINCT instance FROM qx_profiles WHERE received >= $1", 0, &rows, &error))
      << error;
  EXPECT_EQ(rows.size(), static_cast<size_t>(count));
}

class FreshPostgres : public ::testing::Test {
 protected:
  void SetUp() override {
    if (PostgresServer::BinaryFolder().empty())
      GTEST_SKIP() << "PostgreSQL is not installed (/usr/lib/postgresql/*/bin)";
    postgres_ = std::make_unique<PostgresServer>();
    ASSERT_TRUE(postgres_->ok()) << "the test's PostgreSQL server did not start: " << postgres_->LogTail();
  }
  std::unique_ptr<PostgresServer> postgres_;
};

TEST_F(FreshPostgres, TwoServersStartTogether) { StartTogether(postgres_->url(), 2); }

TEST_F(FreshPostgres, FiveServersStartTogether) { StartTogether(postgres_->url(), 5); }

TEST(QxServerStart, FiveServersStartTogetherOnAFreshSqliteFile) {
  TempDir folder;
  StartTogether("sqlite:" + folder.File("fleet.db"), 5);
}

// A table made before the release column existed gets it, and its rows stay.
TEST(QxServerStart, AnOlderTableGetsTheReleaseColumn) {
  TempDir folder;
  const std::string url = "sqlite:" + folder.File("old.db");
  {
    std::string error;
    auto store = server::ConnectProfileStore(url, &error);
    ASSERT_TRUE(store) << error;
    server::QueryRows rows;
    std::string old_table = server::kProfileSchema[0];
    old_table = old_table.substr(0, old_table.find(", offered_release")) + ")";
    // Query runs any statement; the old table is made as the previous server made it.
    store->Query(old_table, 0, &rows, &error);
    ASSERT_TRUE(store->Query("SELECT COUNT(*) FROM qx_profiles WHERE received >= $1", 0, &rows, &error))
        << error;
  }
  ServerProcess server({"--offer", "2.6.0", "--size-bytes", "1", "--profiles-db", url});
  ASSERT_NE(server.port(), 0);
  EXPECT_EQ(VersionOfferedTo(Updater(1), server.port()), "2.6.0");
  server.Stop();
  std::string error;
  auto store = server::ConnectProfileStore(url, &error);
  server::QueryRows rows;
  ASSERT_TRUE(store->Query("SELECT offered_release FROM qx_profiles WHERE received >= $1", 0, &rows, &error))
      << error;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "2.6.0");
}

TEST(QxServerStart, ATakenPortIsAnErrorUnlessBothShareItOnPurpose) {
  ServerProcess first({"--offer", "2.6.0", "--size-bytes", "1"});
  ASSERT_NE(first.port(), 0);
  const std::string taken = "127.0.0.1:" + std::to_string(first.port());
  for (const bool reuse : {false, true}) {
    std::vector<std::string> arguments = {"--listen", taken, "--offer", "2.7.0", "--size-bytes", "1"};
    if (reuse) arguments.push_back("--reuse-port");  // the first did not say so: still refused
    const testing::ChildRun second = testing::RunToEnd(QX_BIN_DIR "/qxserver", arguments);
    EXPECT_NE(second.exitCode, 0) << second.output;
    EXPECT_NE(second.output.find("cannot listen on " + taken + ": address in use"), std::string::npos)
        << second.output;
  }
  // The first server still has every client.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(VersionOfferedTo(Updater(i), first.port()), "2.6.0");
}

TEST(QxServerOperation, LogLinesAreStampedAndTheOfferAndCapacityAreSaidAtStart) {
  ServerProcess server({"--offer", "2.6.0", "--size-bytes", "5", "--max-per-address", "77"}, false,
                       "127.0.0.1:0", {"prlimit", "--nofile=1000:3000"});
  ASSERT_NE(server.port(), 0);
  const std::string capacity = server.ReadStampedLine();
  ASSERT_GT(capacity.size(), 25u);
  EXPECT_TRUE(ServerProcess::WithoutStamp(capacity) != capacity) << capacity;
  // The soft limit was raised to the hard one.
  EXPECT_EQ(capacity.substr(25, 27), "descriptor limit 3000: room") << capacity;
  EXPECT_NE(capacity.find(", at most 77 from one address"), std::string::npos) << capacity;
  EXPECT_EQ(server.ReadLine(), "offer 2.6.0, 5 bytes, to 100% of machines");
}

// Clients keep coming while the manifest changes, the profile file is rotated and SIGHUP is
// sent: the server lives on, takes the new manifest, writes to the new file, and every client
// gets an offer.
TEST(QxServerOperation, SighupUnderLoadReloadsTheManifestAndReopensTheProfileFile) {
  TempDir folder;
  const std::string manifest = folder.File("offer.txt");
  const std::string profiles = folder.File("profiles.jsonl");
  std::ofstream(manifest) << "version = 2.6.0\nsize_bytes = 1\n";
  ServerProcess server({"--manifest", manifest, "--profiles", profiles});
  ASSERT_NE(server.port(), 0);
  EXPECT_EQ(server.ReadLineStartingWith("offer "), "offer 2.6.0, 1 bytes, to 100% of machines");

  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::atomic<int> unanswered{0};
  std::atomic<int> newer{0};
  std::thread load([&] {
    for (int i = 0; !stop.load() && i < 100000; ++i) {
      const std::string version = VersionOfferedTo(Updater(i), server.port());
      (version.empty() ? unanswered : answered)++;
      if (version == "2.7.0") ++newer;
    }
  });
  ASSERT_TRUE(testing::WaitFor([&] { return answered.load() > 50; }));
  for (int round = 0; round < 3; ++round) {
    std::filesystem::rename(profiles, profiles + "." + std::to_string(round));
    if (round == 1) {
      std::ofstream(manifest + ".new") << "version = 2.7.0\nsize_bytes = 1\n";
      std::filesystem::rename(manifest + ".new", manifest);
    }
    server.Signal(SIGHUP);
    EXPECT_EQ(server.ReadLineStartingWith("SIGHUP"),
              "SIGHUP: reading the manifest again and reopening the profile file");
    const int before = answered.load();
    ASSERT_TRUE(testing::WaitFor([&] { return answered.load() > before + 50; }));
    EXPECT_TRUE(std::filesystem::exists(profiles)) << "round " << round;
  }
  stop = true;
  load.join();
  EXPECT_EQ(unanswered.load(), 0);
  EXPECT_GT(newer.load(), 0);

  const std::string summary = Summary(server);
  EXPECT_EQ(Count(summary, "hellos"), answered.load()) << summary;
  EXPECT_EQ(Count(summary, "profiles_dropped"), 0) << summary;
  size_t lines = 0;
  for (const std::string& file : {profiles, profiles + ".0", profiles + ".1", profiles + ".2"}) {
    std::ifstream in(file);
    size_t here = 0;
    for (std::string line; std::getline(in, line);) ++here;
    EXPECT_GT(here, 0u) << file;
    lines += here;
  }
  EXPECT_EQ(lines, static_cast<size_t>(answered.load()));
}

TEST(QxServerOperation, HealthAndReadinessFollowTheDatabase) {
  if (PostgresServer::BinaryFolder().empty())
    GTEST_SKIP() << "PostgreSQL is not installed (/usr/lib/postgresql/*/bin)";
  PostgresServer postgres;
  ASSERT_TRUE(postgres.ok()) << postgres.LogTail();
  TempDir folder;
  std::ofstream(folder.File("offer.txt")) << "version = 2.6.0\nsize_bytes = 1\n";
  ServerProcess server(
      {"--manifest", folder.File("offer.txt"), "--metrics", "0", "--profiles-db", postgres.url()});
  const uint16_t port = MetricsPort(server);
  ASSERT_NE(port, 0);
  EXPECT_EQ(Get(port, "/healthz"), "HTTP/1.1 200 OK\nok\n");
  EXPECT_EQ(Get(port, "/readyz"), "HTTP/1.1 200 OK\nmanifest: loaded\ndatabase: reachable\n");
  EXPECT_EQ(Sample(Get(port, "/metrics"), "qxserver_profile_database_up"), 1);

  postgres.Stop();
  // Without rows to write, the writer's ping finds it gone within a few seconds.
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        return Get(port, "/readyz") ==
               "HTTP/1.1 503 Service Unavailable\nmanifest: loaded\ndatabase: unreachable\n";
      },
      30s));
  EXPECT_EQ(Get(port, "/healthz"), "HTTP/1.1 200 OK\nok\n");
  EXPECT_EQ(Sample(Get(port, "/metrics"), "qxserver_profile_database_up"), 0);
  EXPECT_EQ(VersionOfferedTo(Updater(1), server.port()), "2.6.0");  // clients are served all the same

  ASSERT_TRUE(postgres.Start()) << postgres.LogTail();
  EXPECT_TRUE(testing::WaitFor([&] { return Get(port, "/readyz").rfind("HTTP/1.1 200 OK\n", 0) == 0; }, 30s));
}

TEST(QxServerOperation, ReadinessWithoutADatabaseNeedsOnlyTheOffer) {
  ServerProcess server({"--offer", "2.6.0", "--size-bytes", "1", "--metrics", "0"});
  const uint16_t port = MetricsPort(server);
  EXPECT_EQ(Get(port, "/readyz"), "HTTP/1.1 200 OK\noffer: from the command line\n");
  EXPECT_EQ(Get(port, "/healthz?verbose"), "HTTP/1.1 200 OK\nok\n");
  // Load balancers probe with HEAD: the GET's head, its length included, and no body.
  const std::string head = Ask(port, "HEAD", "/healthz", true);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nContent-Length: 3\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n") << head;
  const std::string refused = Ask(port, "DELETE", "/healthz", true);
  EXPECT_EQ(refused.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u) << refused;
  EXPECT_NE(refused.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos) << refused;
}

// Many idle connections from one source: past its cap they are closed at once, so the server
// keeps descriptors for everyone else and an updater from another address gets its verdict at
// once. The server runs with a small descriptor limit, which the flood alone would fill.
TEST(QxServerOperation, IdleConnectionsFromOneAddressCannotStarveOthers) {
  RaiseOwnDescriptorLimit();
  if (OwnDescriptorLimit() < 3400)
    GTEST_SKIP() << "the flood needs 3400 descriptors; the hard limit is lower";
  const size_t flood = std::min<size_t>(6000, OwnDescriptorLimit() - 200);
  ServerProcess server({"--offer", "2.6.0", "--size-bytes", "1", "--metrics", "0", "--threads", "2",
                        "--max-per-address", "1000"},
                       false, "127.0.0.1:0", {"prlimit", "--nofile=3000:3000"});
  const uint16_t metrics = MetricsPort(server);
  ASSERT_NE(metrics, 0);

  std::vector<Fd> idle;
  idle.reserve(flood);
  for (size_t i = 0; i < flood; ++i) {
    Fd connection = ConnectFrom("127.0.0.2", server.port());
    if (connection) idle.push_back(std::move(connection));
  }
  ASSERT_EQ(idle.size(), flood);
  ASSERT_TRUE(testing::WaitFor([&] {
    const std::string answer = Get(metrics, "/metrics");
    return Sample(answer, "qxserver_connections_refused_total{reason=\"address_cap\"}") ==
               static_cast<double>(flood - 1000) &&
           Sample(answer, "qxserver_clients_connected") == 1000;
  }));

  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    EXPECT_EQ(VersionOfferedTo(Updater(i), server.port(), "127.0.0.1", 1000ms), "2.6.0") << "updater " << i;
    EXPECT_LT(Clock::now() - start, 1s);
  }
  // Another address has its own cap.
  EXPECT_EQ(VersionOfferedTo(Updater(9), server.port(), "127.0.0.3", 1000ms), "2.6.0");
  EXPECT_NE(Get(metrics, "/metrics", 1000ms), "");
}

TEST(QxServerOperation, AConnectionMustSayHelloInTime) {
  ServerProcess server(
      {"--offer", "2.6.0", "--size-bytes", "1", "--idle-timeout", "60", "--hello-timeout", "1"});
  Fd silent = testing::ConnectLoopback(server.port());
  Fd dribbling = testing::ConnectLoopback(server.port());
  Fd updater = testing::ConnectLoopback(server.port());
  ASSERT_TRUE(testing::WriteAll(updater.get(), HelloOf(Updater(1))));
  EXPECT_EQ(testing::ReadBytes(updater.get(), kVersionOfferSize).size(), kVersionOfferSize);
  const std::vector<uint8_t> hello = HelloOf(Updater(2));
  // Half a Hello, a byte at a time: heard from, but never a Hello.
  for (size_t i = 0; i < 8; ++i) {
    testing::WriteAll(dribbling.get(), &hello[i], 1);
    testing::WriteAll(updater.get(), std::vector<uint8_t>{0x04, 0x10});
    std::this_thread::sleep_for(400ms);
  }
  EXPECT_TRUE(testing::SeesEndOfFile(silent.get(), 5s));
  EXPECT_TRUE(testing::SeesEndOfFile(dribbling.get(), 5s));
  pollfd p{updater.get(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "the updater that said Hello was dropped";
}

// 200 connections to the metrics port that never send a byte: a scrape is still answered at once.
TEST(QxServerOperation, SilentConnectionsDoNotHoldTheMetricsPort) {
  ServerProcess server({"--offer", "2.6.0", "--size-bytes", "1", "--metrics", "0"});
  const uint16_t port = MetricsPort(server);
  std::vector<Fd> silent;
  for (int i = 0; i < 200; ++i) silent.push_back(testing::ConnectLoopback(port));
  for (int scrape = 0; scrape < 5; ++scrape) {
    const auto start = Clock::now();
    const std::string answer = Get(port, "/metrics", 1000ms);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\n", 0), 0u) << "scrape " << scrape;
    EXPECT_LT(Clock::now() - start, 1s) << "scrape " << scrape;
    for (int i = 0; i < 40; ++i) silent.push_back(testing::ConnectLoopback(port));
  }
}

// Hellos whose fixed fields are not what an updater sends are answered as any other, counted,
// and kept out of the fleet: neither a row nor a profile line.
TEST(QxServerOperation, HellosNoUpdaterSendsAreAnsweredButNotRecorded) {
  TempDir folder;
  const std::string url = "sqlite:" + folder.File("fleet.db");
  const std::string lines = folder.File("profiles.jsonl");
  ServerProcess server(
      {"--offer", "2.6.0", "--size-bytes", "1", "--profiles-db", url, "--profiles", lines, "--metrics", "0"});
  const uint16_t metrics = MetricsPort(server);
  MachineProfile wrong_tag = Updater(2);
  SetProfileText(wrong_tag.tag, kProfileTagSize, "load-test");
  MachineProfile no_processors = Updater(3);
  no_processors.processorCount = 0;
  MachineProfile wrong_byte = Updater(4);
  wrong_byte.fixedByte = 0;
  for (const MachineProfile& profile : {MachineProfile{}, wrong_tag, no_processors, wrong_byte, Updater(1)})
    EXPECT_EQ(VersionOfferedTo(profile, server.port()), "2.6.0");
  EXPECT_EQ(Sample(Get(metrics, "/metrics"), "qxserver_malformed_hellos_total"), 4);
  EXPECT_EQ(Sample(Get(metrics, "/metrics"), "qxserver_hellos_total"), 5);
  const std::string summary = Summary(server);
  EXPECT_EQ(Count(summary, "malformed_hellos"), 4) << summary;

  std::string error;
  auto store = server::ConnectProfileStore(url, &error);
  server::QueryRows rows;
  ASSERT_TRUE(
      store->Query("SELECT physical_memory_mb FROM qx_profiles WHERE received >= $1", 0, &rows, &error))
      << error;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "4097");
  std::ifstream in(lines);
  std::vector<std::string> recorded;
  for (std::string line; std::getline(in, line);) recorded.push_back(line);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_NE(recorded[0].find("\"physicalMemoryMB\":4097,"), std::string::npos) << recorded[0];
}

// The offer in force and manifest failures in the metrics.
TEST(QxServerOperation, MetricsShowTheReleasesInForceAndManifestFailures) {
  TempDir folder;
  const std::string manifest = folder.File("offer.txt");
  std::ofstream(manifest)
      << "[release]\nversion = 3.0.0\nsize_bytes = 1\nos_min = 6.2\nrollout_percent = 12.5\n"
         "[release]\nversion = 2.9.4\nsize_bytes = 1\nos_max = 6.1\npaused = true\n";
  ServerProcess server({"--manifest", manifest, "--metrics", "0"});
  const uint16_t port = MetricsPort(server);
  const std::string first = Get(port, "/metrics");
  EXPECT_EQ(Sample(first, "qxserver_release_info{position=\"1\",version=\"3.0.0\"}"), 1) << first;
  EXPECT_EQ(Sample(first, "qxserver_release_rollout_ratio{position=\"1\",version=\"3.0.0\"}"), 0.125);
  EXPECT_EQ(Sample(first, "qxserver_release_paused{position=\"1\",version=\"3.0.0\"}"), 0);
  EXPECT_EQ(Sample(first, "qxserver_release_paused{position=\"2\",version=\"2.9.4\"}"), 1);
  EXPECT_EQ(Sample(first, "qxserver_manifest_loads_total"), 1);
  EXPECT_EQ(Sample(first, "qxserver_manifest_load_failures_total"), 0);

  std::ofstream(manifest + ".new") << "version = 3.0.0\n";
  std::filesystem::rename(manifest + ".new", manifest);
  EXPECT_TRUE(testing::WaitFor(
      [&] { return Sample(Get(port, "/metrics"), "qxserver_manifest_load_failures_total") == 1; }));
  std::ofstream(manifest + ".new") << "version = 3.0.1\nsize_bytes = 1\n";
  std::filesystem::rename(manifest + ".new", manifest);
  EXPECT_TRUE(testing::WaitFor([&] {
    return Sample(Get(port, "/metrics"), "qxserver_release_info{position=\"1\",version=\"3.0.1\"}") == 1;
  }));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(VersionOfferedTo(Updater(i), server.port()), "3.0.1");
  const std::string last = Get(port, "/metrics");
  EXPECT_EQ(Sample(last, "qxserver_release_offers_total{position=\"1\",version=\"3.0.1\"}"), 3) << last;
  EXPECT_EQ(Sample(last, "qxserver_manifest_loads_total"), 2);
  EXPECT_EQ(last.find("version=\"2.9.4\""), std::string::npos);
}

// The example configuration and manifest of the deployment folder are what the server takes:
// started from them (with this machine's paths and free ports), it offers their releases.
TEST(QxServerOperation, TheExampleDeploymentStarts) {
  TempDir folder;
  const std::string deploy = QX_SOURCE_DIR "/tools/qxserver/deploy/";
  std::string config = testing::ReadText(deploy + "a.conf");
  const std::vector<std::pair<std::string, std::string>> local = {
      {"0.0.0.0:9910", "127.0.0.1:0"},
      {"127.0.0.1:9911", "127.0.0.1:0"},
      {"/srv/qx/offer.txt", folder.File("offer.txt")},
      {"postgresql://qxserver@db.internal:5432/fleet", "sqlite:" + folder.File("fleet.db")},
      {"/var/log/qxserver", folder.path().string()}};
  for (const auto& [from, to] : local) {
    const size_t at = config.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    config.replace(at, from.size(), to);
  }
  std::ofstream(folder.File("a.conf")) << config;
  std::filesystem::copy_file(deploy + "offer.txt", folder.File("offer.txt"));
  ServerProcess server({"--config", folder.File("a.conf")}, false, "127.0.0.1:0");
  ASSERT_NE(server.port(), 0);
  EXPECT_EQ(server.ReadLineStartingWith("3 releases"), "3 releases, the first that takes a machine in");
  MachineProfile seven = Updater(1);
  seven.osMajor = 6;
  seven.osMinor = 1;
  EXPECT_EQ(VersionOfferedTo(seven, server.port()), "2.5.9999");
}

}  // namespace
}  // namespace qx
