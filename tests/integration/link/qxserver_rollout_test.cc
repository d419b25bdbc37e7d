// qxserver's staged rollout and kill switch with a few hundred simulated machines on loopback.
// All of them connect from 127.0.0.1, so their machine profiles carry the variety.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "link/machine_profile.h"
#include "link/wire.h"
#include "loopback.h"
#include "rollout.h"
#include "server_process.h"
#include "support/temp_dir.h"

namespace qx {
namespace {

using testing::Fd;
using testing::ServerProcess;
using testing::TempDir;

constexpr int kMachines = 400;

// Machine `i` of the fleet: its hardware fields differ from every other machine's.
MachineProfile Machine(int i) {
  MachineProfile profile;
  profile.procIdCount = 1 + static_cast<uint32_t>(i % 4);
  profile.processorCount = 2u << (i % 5);
  profile.physicalMemoryMB = 2048 + 16 * static_cast<uint32_t>(i);
  profile.cpuClockMHz = 2400;
  profile.fixedByte = 2;
  profile.osMajor = 6;
  profile.osMinor = 1;
  profile.languageId = 2052;
  SetProfileText(profile.publicAddress, kPublicAddressSize, kNoPublicAddress);
  SetProfileText(profile.tag, kProfileTagSize, kProfileTag);
  return profile;
}

// The offer one Hello of `profile` gets on a fresh connection; 0.0.0 with size 99999 when none came.
VersionOffer OfferFor(uint16_t port, const MachineProfile& profile) {
  Fd client = testing::ConnectLoopback(port);
  const auto hello = EncodeHello(profile);
  testing::WriteAll(client.get(), std::vector<uint8_t>(hello.begin(), hello.end()));
  const std::vector<uint8_t> bytes = testing::ReadBytes(client.get(), kVersionOfferSize);
  if (bytes.size() != kVersionOfferSize) return {0, 0, 0, 99999};
  return DecodeVersionOfferBody(bytes.data() + 2);
}

// The machines that were offered 2.6.0; every other answer must be exactly 0.0.0 of size 0.
std::set<int> OfferedMachines(uint16_t port) {
  std::set<int> offered;
  for (int i = 0; i < kMachines; ++i) {
    const VersionOffer offer = OfferFor(port, Machine(i));
    if (offer.major == 2 && offer.minor == 6 && offer.build == 0 && offer.size == 1000) {
      offered.insert(i);
    } else {
      EXPECT_TRUE(offer.major == 0 && offer.minor == 0 && offer.build == 0 && offer.size == 0)
          << "machine " << i << " got " << offer.major << "." << offer.minor << "." << offer.build << " size "
          << offer.size;
    }
  }
  return offered;
}

// The machines the rollout's own bucket function puts inside.
std::set<int> ExpectedInside(const std::string& seed, uint32_t basis_points) {
  std::set<int> inside;
  for (int i = 0; i < kMachines; ++i) {
    if (server::RolloutBucket(seed, "127.0.0.1", Machine(i)) < basis_points) inside.insert(i);
  }
  return inside;
}

void WriteManifest(const std::string& path, const std::string& rollout_lines) {
  // Written beside and renamed over, as a publisher should, so no Hello sees half a file.
  const std::string staged = path + ".new";
  std::ofstream(staged) << "version = 2.6.0\nsize_bytes = 1048576\n" << rollout_lines;
  ASSERT_EQ(std::rename(staged.c_str(), path.c_str()), 0);
}

// The next line the server prints that starts with "offer ", or "" when none comes.
std::string NextOfferLine(ServerProcess& server) {
  for (int i = 0; i < 20; ++i) {
    const std::string line = server.ReadLine();
    if (line.empty() || line.rfind("offer ", 0) == 0) return line;
  }
  return "";
}

bool IsSubset(const std::set<int>& small, const std::set<int>& large) {
  return std::includes(large.begin(), large.end(), small.begin(), small.end());
}

TEST(QxServerRollout, OffersAStableGrowingShareAndStopsAtOnceWhenPaused) {
  TempDir folder;
  const std::string manifest = folder.File("manifest");
  const std::string profiles = folder.File("profiles.jsonl");
  WriteManifest(manifest, "rollout_percent = 20\nrollout_seed = spring\n");
  ServerProcess server({"--manifest", manifest, "--profiles", profiles});
  ASSERT_NE(server.port(), 0);
  // The offer in force is said at the start.
  EXPECT_EQ(NextOfferLine(server), "offer 2.6.0, 1048576 bytes, to 20% of machines (seed 'spring')");

  // About a fifth of the fleet, exactly the machines whose bucket is below 2000.
  const std::set<int> at20 = OfferedMachines(server.port());
  EXPECT_GT(at20.size(), kMachines * 12 / 100u);
  EXPECT_LT(at20.size(), kMachines * 28 / 100u);
  EXPECT_EQ(at20, ExpectedInside("spring", 2000));
  // The same machines reconnecting get the same answers.
  EXPECT_EQ(OfferedMachines(server.port()), at20);

  // Raising the share keeps every machine that was inside.
  WriteManifest(manifest, "rollout_percent = 50\nrollout_seed = spring\n");
  EXPECT_EQ(NextOfferLine(server), "offer 2.6.0, 1048576 bytes, to 50% of machines (seed 'spring')");
  const std::set<int> at50 = OfferedMachines(server.port());
  EXPECT_GT(at50.size(), kMachines * 40 / 100u);
  EXPECT_LT(at50.size(), kMachines * 60 / 100u);
  EXPECT_TRUE(IsSubset(at20, at50));
  EXPECT_EQ(at50, ExpectedInside("spring", 5000));

  // Another seed picks other machines at the same share.
  WriteManifest(manifest, "rollout_percent = 50\nrollout_seed = autumn\n");
  EXPECT_EQ(NextOfferLine(server), "offer 2.6.0, 1048576 bytes, to 50% of machines (seed 'autumn')");
  const std::set<int> other = OfferedMachines(server.port());
  EXPECT_NE(other, at50);
  EXPECT_GT(other.size(), kMachines * 40 / 100u);
  EXPECT_LT(other.size(), kMachines * 60 / 100u);

  // The kill switch: once the server has taken it, no Hello is offered the release.
  WriteManifest(manifest, "rollout_percent = 50\nrollout_seed = autumn\npaused = true\n");
  EXPECT_EQ(NextOfferLine(server), "offer 2.6.0, 1048576 bytes, paused: offered to nobody");
  EXPECT_TRUE(OfferedMachines(server.port()).empty());

  // Every recorded profile says whether its client was offered the release.
  server.Stop();
  std::ifstream in(profiles);
  size_t lines = 0;
  size_t offered = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    if (line.find(",\"offered\":true,\"release\":\"2.6.0\"}") != std::string::npos) {
      ++offered;
    } else {
      EXPECT_NE(line.find(",\"offered\":false,\"release\":\"\"}"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(lines, 5u * kMachines);
  EXPECT_EQ(offered, 2 * at20.size() + at50.size() + other.size());
}

TEST(QxServerRollout, CommandLineRolloutMatchesTheManifestsAndZeroOffersNobody) {
  ServerProcess twenty(
      {"--offer", "2.6.0", "--size-bytes", "1048576", "--rollout-percent", "20", "--rollout-seed", "spring"});
  EXPECT_EQ(OfferedMachines(twenty.port()), ExpectedInside("spring", 2000));
  ServerProcess none({"--offer", "2.6.0", "--size-bytes", "1048576", "--rollout-percent", "0"});
  EXPECT_TRUE(OfferedMachines(none.port()).empty());
  ServerProcess everyone({"--offer", "2.6.0", "--size-bytes", "1048576"});
  EXPECT_EQ(OfferedMachines(everyone.port()).size(), static_cast<size_t>(kMachines));
}

TEST(QxServerRollout, AnInvalidManifestChangeIsReportedAndTheOfferStays) {
  TempDir folder;
  const std::string manifest = folder.File("manifest_bad");
  WriteManifest(manifest, "rollout_percent = 100\n");
  ServerProcess server({"--manifest", manifest}, /*with_errors=*/true);
  EXPECT_EQ(NextOfferLine(server), "offer 2.6.0, 1048576 bytes, to 100% of machines");
  WriteManifest(manifest, "rollout_percent = 150\npaused = true\n");
  std::string report;
  for (int i = 0; i < 20 && report.find("not taken") == std::string::npos; ++i) report = server.ReadLine();
  EXPECT_NE(report.find("is not taken: line 3: rollout_percent wants a number from 0 to 100 (at most two "
                        "decimals), got '150'; the offer stays as it was"),
            std::string::npos)
      << report;
  EXPECT_EQ(OfferedMachines(server.port()).size(), static_cast<size_t>(kMachines));

  WriteManifest(manifest, "paused = true\n");
  EXPECT_EQ(NextOfferLine(server), "offer 2.6.0, 1048576 bytes, paused: offered to nobody");
  EXPECT_TRUE(OfferedMachines(server.port()).empty());
}

}  // namespace
}  // namespace qx
