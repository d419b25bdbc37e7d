// qxserver against the updater's own session code and against hand-written clients.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "link/machine_profile.h"
#include "link/session.h"
#include "link/wire.h"
#include "loopback.h"
#include "server_process.h"
#include "settings/settings_record.h"
#include "state/run_state.h"
#include "support/temp_dir.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using testing::Fd;
using testing::ServerProcess;
using testing::TempDir;
using testing::WaitFor;

// A file that cannot be opened yields no lines, so a caller can poll for a file the server has not
// created yet. A last line without a line feed is returned too.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// High half of each byte first, in lower case: 0x1F becomes "1f". The text is compared with the
// "profile" value in the server's JSON lines, so digit order and case matter.
std::string Hex(const uint8_t* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < length; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0xF];
  }
  return hex;
}

std::vector<uint8_t> HelloBytes(const char* address) {
  MachineProfile profile;
  profile.procIdCount = 1;
  profile.processorCount = 2;
  profile.fixedByte = 2;
  SetProfileText(profile.publicAddress, kPublicAddressSize, address);
  SetProfileText(profile.tag, kProfileTagSize, kProfileTag);
  auto hello = EncodeHello(profile);
  return {hello.begin(), hello.end()};
}

// The last verdict a session handed on.
class LastVerdict : public VerdictSink {
 public:
  void Announce(const OfferVerdict&) override {}
  void Publish(const OfferVerdict& verdict) override {
    std::lock_guard<std::mutex> hold(lock_);
    verdict_ = verdict;
  }
  std::optional<OfferVerdict> Get() {
    std::lock_guard<std::mutex> hold(lock_);
    return verdict_;
  }

 private:
  std::mutex lock_;
  std::optional<OfferVerdict> verdict_;
};

TEST(QxServer, RecordsTheUpdatersProfileAndItsOfferDecides) {
  TempDir folder;
  const std::string profiles = folder.File("profiles.jsonl");
  ServerProcess server({"--offer", "2.6.0", "--size-bytes", "1048576", "--profiles", profiles});
  ASSERT_NE(server.port(), 0);

  MachineProfile machine;
  CollectMachineProfile(platform::DefaultEnv(), &machine);
  SetProfileLanguage(&machine, 2052);
  auto verdicts = std::make_shared<LastVerdict>();
  SessionConfig config;
  config.port = server.port();
  config.announceMillis = 10;
  config.recorded = Version{2, 5, 9999};
  config.language = 2052;
  config.profile = machine;
  config.verdicts = verdicts;
  auto link = StartSessionThread(platform::DefaultEnv(), config);

  ASSERT_TRUE(WaitFor([&] { return verdicts->Get().has_value(); }));
  const OfferVerdict verdict = *verdicts->Get();
  EXPECT_TRUE(verdict.update);
  EXPECT_EQ(verdict.packageKey, "qx/2/6.0.BIN");
  EXPECT_EQ(verdict.announcedBytes, 1048576.0f);

  ASSERT_TRUE(WaitFor([&] { return !ReadLines(profiles).empty(); }));
  std::vector<std::string> lines = ReadLines(profiles);
  ASSERT_EQ(lines.size(), 1u);
  MachineProfile sent_profile = machine;
  SetProfileText(sent_profile.publicAddress, kPublicAddressSize, "0.0.0.0");
  SetProfileText(sent_profile.tag, kProfileTagSize, kProfileTag);
  EncodedProfile sent = EncodeMachineProfile(sent_profile);
  EXPECT_NE(lines[0].find("\"profile\":\"" + Hex(sent.data(), sent.size()) + "\""), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("\"peer\":\"127.0.0.1:"), std::string::npos);
  EXPECT_NE(lines[0].find("\"languageId\":2052"), std::string::npos);
  EXPECT_NE(lines[0].find("\"publicAddress\":\"0.0.0.0\""), std::string::npos);
  EXPECT_NE(lines[0].find("\"tag\":\"update\""), std::string::npos);
  EXPECT_NE(lines[0].find("\"processorCount\":" + std::to_string(machine.processorCount) + ","),
            std::string::npos);

  server.Stop();
  EXPECT_TRUE(WaitFor([&] { return link->socket.load() == platform::kNoSocket; }));
}

TEST(QxServer, CountsHeartbeatsAndSaysGoodbyeOnShutdown) {
  ServerProcess server({"--offer", "1.2.3", "--size-bytes", "1"});
  Fd client = testing::ConnectLoopback(server.port());
  ASSERT_TRUE(client);
  std::vector<uint8_t> stream = HelloBytes("203.0.113.7");
  for (int i = 0; i < 3; ++i) stream.insert(stream.end(), {0x04, 0x10});
  // Pieces of any size make the same messages.
  for (size_t at = 0; at < stream.size(); at += 7) {
    testing::WriteAll(client.get(), stream.data() + at, std::min<size_t>(7, stream.size() - at));
  }
  auto offer = EncodeVersionOffer({1, 2, 3, 1});
  EXPECT_EQ(testing::ReadBytes(client.get(), kVersionOfferSize),
            std::vector<uint8_t>(offer.begin(), offer.end()));

  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(testing::ReadBytes(client.get(), 4), (std::vector<uint8_t>{0x10, 0x20, 0x00, 0x00}));
  EXPECT_TRUE(testing::SeesEndOfFile(client.get()));
  std::string summary;
  for (std::string line = server.ReadLine(); !line.empty(); line = server.ReadLine()) summary = line;
  EXPECT_EQ(summary,
            "stopped: accepted 1 hellos 1 heartbeats 3 repeated_hellos 0 profiles_dropped 0 close_notices 1 "
            "malformed_hellos 0 refused 0");
}

TEST(QxServer, DropsGarbageAndSilence) {
  ServerProcess server({"--offer", "1.0.0", "--size-bytes", "0", "--idle-timeout", "1"});
  Fd garbage = testing::ConnectLoopback(server.port());
  // No Hello comes first on this connection: a heartbeat and two stray bytes are enough for the
  // server to end it.
  testing::WriteAll(garbage.get(), std::vector<uint8_t>{0x04, 0x10, 0x99, 0x99});
  EXPECT_TRUE(testing::SeesEndOfFile(garbage.get()));

  Fd silent = testing::ConnectLoopback(server.port());
  EXPECT_TRUE(testing::SeesEndOfFile(silent.get()));

  // A client that keeps talking stays.
  Fd talking = testing::ConnectLoopback(server.port());
  testing::WriteAll(talking.get(), HelloBytes("0.0.0.0"));
  // Reading the whole offer also empties the socket, which the poll at the end relies on.
  EXPECT_EQ(testing::ReadBytes(talking.get(), kVersionOfferSize).size(), kVersionOfferSize);
  // Six pauses of 400 ms make 2.4 s, longer than the idle timeout, while each single pause is
  // shorter. The client survives only if its messages restart the timeout.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(testing::WriteAll(talking.get(), std::vector<uint8_t>{0x04, 0x10}));
  }
  pollfd p{talking.get(), POLLIN, 0};
  // A closed connection counts as readable, so poll would return 1 for it. 0 means neither unread
  // data nor an end of file.
  EXPECT_EQ(poll(&p, 1, 0), 0) << "the heartbeating client was dropped";
}

// The last line the server printed before it ended (its summary); stops it first.
std::string Summary(ServerProcess& server) {
  // The server has to end first: while it runs, ReadLine would wait out its whole time limit
  // before giving the "" that ends the loop.
  server.Stop();
  std::string summary;
  for (std::string line = server.ReadLine(); !line.empty(); line = server.ReadLine()) summary = line;
  return summary;
}

// The number after `name ` in a summary line, or -1.
long Count(const std::string& summary, const std::string& name) {
  // The space in front keeps "hellos" from matching inside "repeated_hellos". Adding 2 skips both
  // spaces, so "hellos" in " hellos 2 heartbeats" leaves "2 heartbeats", of which stol reads 2.
  const size_t at = summary.find(" " + name + " ");
  return at == std::string::npos ? -1 : std::stol(summary.substr(at + name.size() + 2));
}

TEST(QxServer, AHelloFloodOnOneConnectionRecordsOneProfileAndEndsIt) {
  TempDir folder;
  const std::string profiles = folder.File("flood.jsonl");
  ServerProcess server({"--offer", "1.2.3", "--size-bytes", "1", "--profiles", profiles});
  Fd client = testing::ConnectLoopback(server.port());
  ASSERT_TRUE(client);
  const std::vector<uint8_t> hello = HelloBytes("198.51.100.4");
  std::vector<uint8_t> flood;
  for (int i = 0; i < 100; ++i) flood.insert(flood.end(), hello.begin(), hello.end());
  testing::WriteAll(client.get(), flood);  // may fail part way once the server has closed

  EXPECT_EQ(testing::ReadBytes(client.get(), kVersionOfferSize).size(), kVersionOfferSize);
  EXPECT_TRUE(testing::SeesEndOfFile(client.get()));
  // The connection after it is served as usual.
  Fd next = testing::ConnectLoopback(server.port());
  testing::WriteAll(next.get(), hello);
  EXPECT_EQ(testing::ReadBytes(next.get(), kVersionOfferSize).size(), kVersionOfferSize);

  const std::string summary = Summary(server);
  EXPECT_EQ(Count(summary, "hellos"), 2) << summary;
  // The first repeat ends the connection, so of the 100 Hellos one is served, one is counted as
  // repeated and 98 are not counted. The other served Hello is the next client's.
  EXPECT_EQ(Count(summary, "repeated_hellos"), 1) << summary;
  EXPECT_EQ(ReadLines(profiles).size(), 2u);
}

// The profile file is a pipe that takes a few lines and is then not read: the writer thread
// blocks on it, the queue of one line fills, and every further profile is dropped and counted
// while each client still gets its offer at once.
TEST(QxServer, AFullProfileQueueDropsAndCountsWithoutHoldingClients) {
  TempDir folder;
  const std::string fifo = folder.File("profiles.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Fd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  fcntl(reader.get(), F_SETPIPE_SZ, 4096);  // the smallest pipe: about five lines
  ServerProcess server({"--offer", "1.2.3", "--size-bytes", "1", "--profiles", fifo, "--profile-queue", "1"});

  constexpr int kClients = 60;
  for (int i = 0; i < kClients; ++i) {
    Fd client = testing::ConnectLoopback(server.port());
    testing::WriteAll(client.get(), HelloBytes("192.0.2.1"));
    ASSERT_EQ(testing::ReadBytes(client.get(), kVersionOfferSize).size(), kVersionOfferSize)
        << "client " << i;
  }

  // Read the pipe to its end, which comes when the stopped server closes it.
  fcntl(reader.get(), F_SETFL, 0);
  std::string written;
  std::thread drain([&] {
    char buffer[4096];
    for (ssize_t got; (got = read(reader.get(), buffer, sizeof buffer)) > 0;)
      written.append(buffer, static_cast<size_t>(got));
  });
  const std::string summary = Summary(server);
  drain.join();
  const long lines = std::count(written.begin(), written.end(), '\n');
  const long dropped = Count(summary, "profiles_dropped");
  EXPECT_GT(dropped, 0) << summary;
  EXPECT_EQ(lines + dropped, kClients) << summary;
  EXPECT_EQ(written.rfind("{\"peer\":", 0), 0u) << written.substr(0, 80);
}

TEST(QxServer, TakesANewOfferWhenTheManifestChanges) {
  TempDir folder;
  const std::string manifest = folder.File("manifest");
  std::ofstream(manifest) << "# offered to every client\nversion = 3.1.7\nsize_bytes = 2097152\n";
  ServerProcess server({"--manifest", manifest});
  auto offer_of = [&] {
    Fd client = testing::ConnectLoopback(server.port());
    testing::WriteAll(client.get(), HelloBytes("0.0.0.0"));
    std::vector<uint8_t> bytes = testing::ReadBytes(client.get(), kVersionOfferSize);
    return bytes.size() == kVersionOfferSize ? DecodeVersionOfferBody(bytes.data() + 2) : VersionOffer{};
  };
  VersionOffer first = offer_of();
  EXPECT_EQ(first.major, 3u);
  EXPECT_EQ(first.minor, 1u);
  EXPECT_EQ(first.build, 7u);
  EXPECT_EQ(first.size, 2000u);

  std::ofstream(manifest) << "version = 3.2.0\nsize_bytes = 1\n";
  EXPECT_EQ(server.ReadLineStartingWith("offer 3.2"), "offer 3.2.0, 1 bytes, to 100% of machines");
  VersionOffer second = offer_of();
  EXPECT_EQ(second.minor, 2u);
  EXPECT_EQ(second.size, 1u);
}

}  // namespace
}  // namespace qx
