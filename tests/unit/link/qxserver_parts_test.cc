#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <future>
#include <mutex>

#include "address_counts.h"
#include "connection.h"
#include "link/machine_profile.h"
#include "manifest.h"
#include "metrics.h"
#include "profile_json.h"
#include "profile_store.h"
#include "record_queue.h"
#include "rollout.h"
#include "server_log.h"
#include "update_server.h"

namespace qx::server {
namespace {

TEST(QxServerParts, VersionText) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t major, minor, build;
  } cases[] = {
      {"2.6.0", true, 2, 6, 0},
      {"0.0.0", true, 0, 0, 0},
      {"4294967295.1.2", true, 4294967295u, 1, 2},
      {"4294967296.1.2", false, 0, 0, 0},
      {"2.6", false, 0, 0, 0},
      {"2.6.0.1", false, 0, 0, 0},
      {"2..0", false, 0, 0, 0},
      {"-1.0.0", false, 0, 0, 0},
      {" 2.6.0", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Release offer;
    EXPECT_EQ(ParseVersion(c.text, &offer), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(offer.major, c.major) << c.text;
    EXPECT_EQ(offer.minor, c.minor) << c.text;
    EXPECT_EQ(offer.build, c.build) << c.text;
  }
}

TEST(QxServerParts, Manifest) {
  Manifest manifest;
  // A manifest without rollout keys, as written before them: everyone, no seed, not paused.
  EXPECT_TRUE(ParseManifest("# comment\nversion = 3.1.7\r\n\nsize_bytes=2097152  # bytes\n", &manifest));
  ASSERT_EQ(manifest.releases.size(), 1u);
  const Release& offer = manifest.releases[0];
  EXPECT_EQ(offer.major, 3u);
  EXPECT_EQ(offer.build, 7u);
  EXPECT_EQ(offer.sizeBytes, 2097152u);
  EXPECT_EQ(offer.rollout.basisPoints, 10000u);
  EXPECT_EQ(offer.rollout.seed, "");
  EXPECT_FALSE(offer.rollout.paused);
  EXPECT_FALSE(offer.targeting.hasOsMin || offer.targeting.hasOsMax || !offer.targeting.languages.empty());

  std::string error;
  EXPECT_TRUE(
      ParseManifest("version = 3.1.7\nsize_bytes = 1\nrollout_percent = 12.5\n"
                    "rollout_seed =  spring 2027 \npaused = false\n",
                    &manifest, &error))
      << error;
  EXPECT_EQ(manifest.releases[0].rollout.basisPoints, 1250u);
  EXPECT_EQ(manifest.releases[0].rollout.seed, "spring 2027");
  EXPECT_FALSE(manifest.releases[0].rollout.paused);
  EXPECT_TRUE(ParseManifest("version = 3.1.7\nsize_bytes = 1\npaused = true\n", &manifest));
  EXPECT_TRUE(manifest.releases[0].rollout.paused);
  EXPECT_EQ(ManifestSummary(manifest), "offer 3.1.7, 1 bytes, paused: offered to nobody");

  // Several releases, each under [release], in the order they are tried.
  ASSERT_TRUE(
      ParseManifest("[release]\nversion = 3.0.0\nsize_bytes = 10\nos_min = 6.2\nrollout_percent = 20\n"
                    "rollout_seed = three\n\n"
                    "[release]  # the last one for Windows 7 and earlier\nversion = 2.9.4\n"
                    "size_bytes = 9\nos_max = 6.1\nlanguages = 2052, 1028\n",
                    &manifest, &error))
      << error;
  ASSERT_EQ(manifest.releases.size(), 2u);
  EXPECT_EQ(VersionText(manifest.releases[1]), "2.9.4");
  EXPECT_EQ(manifest.releases[1].targeting.languages, (std::vector<uint16_t>{2052, 1028}));
  EXPECT_EQ(ManifestSummary(manifest),
            "2 releases, the first that takes a machine in\n"
            "1: offer 3.0.0, 10 bytes, to 20% of machines (seed 'three'); Windows 6.2 and later\n"
            "2: offer 2.9.4, 9 bytes, to 100% of machines; Windows 6.1 and earlier; languages 2052, 1028");

  struct Refused {
    const char* text;
    const char* error;
  } refused[] = {
      {"version = 3.1.7\n", "size_bytes is missing"},
      {"size_bytes = 1\n", "version is missing"},
      {"version = 3.1.7\nsize_bytes = 12x\n", "line 2: size_bytes wants a number of bytes, got '12x'"},
      {"version = 3.1.7\nsize_bytes = 1\ncolour = red\n", "line 3: unknown key 'colour'"},
      {"version = 3.1\nsize_bytes = 1\n", "line 1: version wants MAJOR.MINOR.BUILD, got '3.1'"},
      {"version = 3.1.7\nsize_bytes = 1\nrollout_percent\n",
       "line 3: expected KEY = VALUE, got 'rollout_percent'"},
      {"version = 3.1.7\nsize_bytes = 1\nrollout_percent = 101\n",
       "line 3: rollout_percent wants a number from 0 to 100 (at most two decimals), got '101'"},
      {"version = 3.1.7\nsize_bytes = 1\nrollout_percent = 5%\n",
       "line 3: rollout_percent wants a number from 0 to 100 (at most two decimals), got '5%'"},
      {"version = 3.1.7\nsize_bytes = 1\npaused = yes\n", "line 3: paused wants true or false, got 'yes'"},
      {"version = 3.1.7\nsize_bytes = 1\npaused =\n", "line 3: paused wants true or false, got ''"},
      {"version = 3.1.7\nsize_bytes = 1\nversion = 3.1.8\n", "line 3: version is given twice"},
      {"version = 3.1.7\nsize_bytes = 1\nos_min = 10\n",
       "line 3: os_min wants a Windows version MAJOR.MINOR (such as 6.1 or 10.0), got '10'"},
      {"version = 3.1.7\nsize_bytes = 1\nos_max = 6.256\n",
       "line 3: os_max wants a Windows version MAJOR.MINOR (such as 6.1 or 10.0), got '6.256'"},
      {"version = 3.1.7\nsize_bytes = 1\nos_min = 10.0\nos_max = 6.1\n", "os_min 10.0 is above os_max 6.1"},
      {"version = 3.1.7\nsize_bytes = 1\nlanguages = 2052,,1033\n",
       "line 3: languages wants language ids separated by commas (such as 2052, 1028), got '2052,,1033'"},
      {"version = 3.1.7\nsize_bytes = 1\nlanguages = 65536\n",
       "line 3: languages wants language ids separated by commas (such as 2052, 1028), got '65536'"},
      {"version = 3.1.7\nsize_bytes = 1\n[release]\nversion = 3.0.0\nsize_bytes = 1\n",
       "line 3: [release] after keys outside any section: list every release under [release]"},
      {"[release]\nversion = 3.1.7\nsize_bytes = 1\n[releases]\n",
       "line 4: unknown section '[releases]' (only [release])"},
      {"[release]\nversion = 3.1.7\n[release]\nversion = 3.0.0\nsize_bytes = 1\n",
       "the release at line 1: size_bytes is missing"},
      {"[release]\nversion = 3.1.7\nsize_bytes = 1\n[release]\nsize_bytes = 1\n",
       "the release at line 4: version is missing"},
  };
  for (const Refused& r : refused) {
    Manifest untouched;
    std::string why;
    EXPECT_FALSE(ParseManifest(r.text, &untouched, &why)) << r.text;
    EXPECT_EQ(why, r.error) << r.text;
    EXPECT_TRUE(untouched.releases.empty()) << r.text;
  }
}

TEST(QxServerParts, TargetingByWindowsVersionAndLanguage) {
  Targeting seven_and_earlier;
  seven_and_earlier.hasOsMax = true;
  seven_and_earlier.osMax = {6, 1};
  Targeting eight_to_ten_chinese;
  eight_to_ten_chinese.hasOsMin = true;
  eight_to_ten_chinese.osMin = {6, 2};
  eight_to_ten_chinese.hasOsMax = true;
  eight_to_ten_chinese.osMax = {10, 0};
  eight_to_ten_chinese.languages = {2052, 1028};
  const struct Case {
    const Targeting* targeting;
    OsVersion os;
    uint16_t language;
    bool targeted;
  } cases[] = {
      {&seven_and_earlier, {6, 1}, 1033, true},     {&seven_and_earlier, {5, 1}, 2052, true},
      {&seven_and_earlier, {6, 2}, 1033, false},    {&seven_and_earlier, {10, 0}, 1033, false},
      {&eight_to_ten_chinese, {6, 2}, 2052, true},  {&eight_to_ten_chinese, {10, 0}, 1028, true},
      {&eight_to_ten_chinese, {6, 1}, 2052, false}, {&eight_to_ten_chinese, {10, 1}, 2052, false},
      {&eight_to_ten_chinese, {6, 3}, 1033, false}, {&eight_to_ten_chinese, {6, 3}, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Targets(*c.targeting, c.os, c.language), c.targeted)
        << unsigned{c.os.major} << "." << unsigned{c.os.minor} << " language " << c.language;
  }
  EXPECT_TRUE(Targets(Targeting{}, {0, 0}, 0));
}

// The first release that targets a machine and whose rollout takes it in is offered; a paused
// release or one rolled out to a share that leaves the machine out passes it on to the next.
TEST(QxServerParts, TheFirstReleaseThatTakesAMachineInIsOffered) {
  Manifest manifest;
  std::string error;
  ASSERT_TRUE(
      ParseManifest("[release]\nversion = 3.0.0\nsize_bytes = 1\nos_min = 6.2\nlanguages = 2052\n"
                    "[release]\nversion = 2.9.9\nsize_bytes = 1\nos_min = 6.2\nrollout_percent = 50\n"
                    "rollout_seed = half\n"
                    "[release]\nversion = 2.9.4\nsize_bytes = 1\nos_max = 6.1\n",
                    &manifest, &error))
      << error;
  auto machine = [](uint8_t major, uint8_t minor, uint16_t language, uint32_t memory) {
    MachineProfile profile;
    profile.osMajor = major;
    profile.osMinor = minor;
    profile.languageId = language;
    profile.physicalMemoryMB = memory;
    profile.processorCount = 4;
    profile.procIdCount = 1;
    return profile;
  };
  auto offered = [&](const MachineProfile& profile) {
    const Release* release = ChooseRelease(manifest, profile, [] { return std::string("10.1.2.3"); });
    return release ? VersionText(*release) : std::string("none");
  };
  EXPECT_EQ(offered(machine(10, 0, 2052, 4096)), "3.0.0");
  EXPECT_EQ(offered(machine(6, 1, 2052, 4096)), "2.9.4");
  EXPECT_EQ(offered(machine(5, 1, 1033, 4096)), "2.9.4");
  // English machines on 6.2 and later: half get 2.9.9, the others nothing listed after it fits.
  int inside = 0;
  for (uint32_t memory = 1000; memory < 1200; ++memory) {
    const MachineProfile profile = machine(10, 0, 1033, memory);
    const bool in_half = RolloutBucket("half", "10.1.2.3", profile) < 5000;
    EXPECT_EQ(offered(profile), in_half ? "2.9.9" : "none") << memory;
    inside += in_half;
  }
  EXPECT_GT(inside, 70);
  EXPECT_LT(inside, 130);
  // Paused, 3.0.0 passes the Chinese machines on to the next release that takes them in.
  manifest.releases[0].rollout.paused = true;
  const MachineProfile chinese = machine(10, 0, 2052, 1000);
  EXPECT_EQ(offered(chinese), RolloutBucket("half", "10.1.2.3", chinese) < 5000 ? "2.9.9" : "none");
  manifest.releases[1].rollout.basisPoints = 0;
  EXPECT_EQ(offered(chinese), "none");
}

TEST(QxServerParts, OnlyWhatAnUpdaterSendsCountsAsAMachine) {
  MachineProfile updater;
  updater.procIdCount = 1;
  updater.processorCount = 4;
  updater.fixedByte = 2;
  SetProfileText(updater.tag, kProfileTagSize, kProfileTag);
  EXPECT_TRUE(IsUpdaterProfile(updater));
  const struct {
    const char* name;
    void (*spoil)(MachineProfile*);
  } spoiled[] = {
      {"all zero", [](MachineProfile* p) { *p = MachineProfile{}; }},
      {"fixed byte 0", [](MachineProfile* p) { p->fixedByte = 0; }},
      {"fixed byte 3", [](MachineProfile* p) { p->fixedByte = 3; }},
      {"no tag", [](MachineProfile* p) { SetProfileText(p->tag, kProfileTagSize, ""); }},
      {"another tag", [](MachineProfile* p) { SetProfileText(p->tag, kProfileTagSize, "updater"); }},
      {"no processors", [](MachineProfile* p) { p->processorCount = 0; }},
      {"no processor ids", [](MachineProfile* p) { p->procIdCount = 0; }},
  };
  for (const auto& s : spoiled) {
    MachineProfile profile = updater;
    s.spoil(&profile);
    EXPECT_FALSE(IsUpdaterProfile(DecodeMachineProfile(EncodeMachineProfile(profile).data()))) << s.name;
  }
}

TEST(QxServerParts, SourcesAreCappedPerAddressAndInTotal) {
  auto v4 = [](const char* text) {
    sockaddr_storage peer{};
    auto* in = reinterpret_cast<sockaddr_in*>(&peer);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, text, &in->sin_addr);
    return SourceKey(peer);
  };
  auto v6 = [](const char* text) {
    sockaddr_storage peer{};
    auto* in = reinterpret_cast<sockaddr_in6*>(&peer);
    in->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &in->sin6_addr);
    return SourceKey(peer);
  };
  EXPECT_EQ(v4("10.0.0.1"), v6("::ffff:10.0.0.1"));
  EXPECT_NE(v4("10.0.0.1"), v4("10.0.0.2"));
  EXPECT_EQ(v6("2001:db8:1:2::1"), v6("2001:db8:1:2:ffff::9"));  // one /64
  EXPECT_NE(v6("2001:db8:1:2::1"), v6("2001:db8:1:3::1"));

  AddressCounts counts(2, 3);
  const uint64_t a = v4("10.0.0.1");
  const uint64_t b = v4("10.0.0.2");
  EXPECT_EQ(counts.Admit(a), AddressCounts::Admission::kAdmitted);
  EXPECT_EQ(counts.Admit(a), AddressCounts::Admission::kAdmitted);
  EXPECT_EQ(counts.Admit(a), AddressCounts::Admission::kSourceFull);
  EXPECT_EQ(counts.Admit(b), AddressCounts::Admission::kAdmitted);
  EXPECT_EQ(counts.Admit(b), AddressCounts::Admission::kServerFull);
  counts.Release(a);
  EXPECT_EQ(counts.open(), 2u);
  EXPECT_EQ(counts.Admit(b), AddressCounts::Admission::kAdmitted);
  EXPECT_EQ(counts.Admit(a), AddressCounts::Admission::kServerFull);
}

TEST(QxServerParts, MetricsPortRoutes) {
  const struct {
    const char* head;
    int status;
    MetricsRoute route;
    bool head_only;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\n", 200, MetricsRoute::kMetrics, false},
      {"GET /metrics?name[]=x HTTP/1.0\r\n", 200, MetricsRoute::kMetrics, false},
      {"GET /healthz HTTP/1.1\r\nHost: x\r\n", 200, MetricsRoute::kHealth, false},
      {"GET /readyz?verbose HTTP/1.1\r\n", 200, MetricsRoute::kReady, false},
      {"GET /readyz/ HTTP/1.1\r\n", 404, MetricsRoute::kMetrics, false},
      {"GET /metricsx HTTP/1.1\r\n", 404, MetricsRoute::kMetrics, false},
      {"HEAD /healthz HTTP/1.1\r\n", 200, MetricsRoute::kHealth, true},
      {"HEAD /nothing HTTP/1.1\r\n", 404, MetricsRoute::kMetrics, true},
      {"OPTIONS /healthz HTTP/1.1\r\n", 405, MetricsRoute::kMetrics, false},
      {"GET /healthz\r\n", 400, MetricsRoute::kMetrics, false},
  };
  for (const auto& c : cases) {
    MetricsRoute route = MetricsRoute::kMetrics;
    bool head_only = !c.head_only;
    EXPECT_EQ(MetricsRequestStatus(c.head, &route, &head_only), c.status) << c.head;
    if (c.status == 200) {
      EXPECT_EQ(route, c.route) << c.head;
      EXPECT_EQ(head_only, c.head_only) << c.head;
    }
  }
}

TEST(QxServerParts, LogLinesCarryTheUtcTime) {
  EXPECT_EQ(UtcStamp(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(UtcStamp(1798987202123), "2027-01-03T14:40:02.123Z");
  EXPECT_EQ(UtcStamp(951782400999), "2000-02-29T00:00:00.999Z");
}

TEST(QxServerParts, RolloutPercentText) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t basisPoints;
    const char* shown;
  } cases[] = {
      {"0", true, 0, "0%"},          {"100", true, 10000, "100%"}, {"20", true, 2000, "20%"},
      {"12.5", true, 1250, "12.5%"}, {"0.25", true, 25, "0.25%"},  {"100.00", true, 10000, "100%"},
      {"100.01", false, 0, ""},      {"101", false, 0, ""},        {"1000", false, 0, ""},
      {"1.234", false, 0, ""},       {"1.", false, 0, ""},         {".5", false, 0, ""},
      {"-1", false, 0, ""},          {"", false, 0, ""},           {"5%", false, 0, ""},
      {"1e2", false, 0, ""},
  };
  for (const Case& c : cases) {
    uint32_t value = 77;
    EXPECT_EQ(ParseRolloutPercent(c.text, &value), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(value, 77u) << c.text;
      continue;
    }
    EXPECT_EQ(value, c.basisPoints) << c.text;
    EXPECT_EQ(RolloutPercentText(value), c.shown) << c.text;
  }
}

// The expected buckets come from an independent computation of the definition (Python's
// hashlib over the same bytes), so a change of the hashed bytes or of the scaling shows here:
// such a change would move machines in and out of every running rollout.
TEST(QxServerParts, RolloutBucketIsTheDefinedHash) {
  struct Case {
    const char* seed;
    const char* peer;
    uint32_t procIdCount, processorCount, memoryMB;
    uint32_t bucket;
  } cases[] = {
      {"", "127.0.0.1", 1, 4, 8192, 477},         {"spring", "127.0.0.1", 1, 4, 8192, 9064},
      {"spring", "127.0.0.1", 1, 4, 8193, 2620},  {"spring", "203.0.113.7", 2, 8, 16384, 9417},
      {"spring", "2001:db8::1", 1, 1, 512, 5979}, {"autumn", "203.0.113.7", 2, 8, 16384, 639},
  };
  for (const Case& c : cases) {
    MachineProfile profile;
    profile.procIdCount = c.procIdCount;
    profile.processorCount = c.processorCount;
    profile.physicalMemoryMB = c.memoryMB;
    EXPECT_EQ(RolloutBucket(c.seed, c.peer, profile), c.bucket)
        << c.seed << " " << c.peer << " " << c.memoryMB;
    // The language, the measured clock, the OS version and the public address do not move a machine.
    profile.languageId = 2052;
    profile.cpuClockMHz = 3412;
    profile.osMajor = 10;
    SetProfileText(profile.publicAddress, kPublicAddressSize, "198.51.100.9");
    EXPECT_EQ(RolloutBucket(c.seed, c.peer, profile), c.bucket) << c.seed << " " << c.peer;
  }
}

TEST(QxServerParts, RolloutThresholdIsMonotoneAndPauseStopsAll) {
  Rollout rollout;
  rollout.basisPoints = 2000;
  EXPECT_TRUE(InsideRollout(rollout, 0));
  EXPECT_TRUE(InsideRollout(rollout, 1999));
  EXPECT_FALSE(InsideRollout(rollout, 2000));
  rollout.basisPoints = kRolloutBuckets;
  EXPECT_TRUE(InsideRollout(rollout, kRolloutBuckets - 1));
  rollout.paused = true;
  EXPECT_FALSE(InsideRollout(rollout, 0));
  rollout = Rollout{};
  rollout.basisPoints = 0;
  EXPECT_FALSE(InsideRollout(rollout, 0));
}

TEST(QxServerParts, JsonStringsStayValidWhateverTheClientSent) {
  EXPECT_EQ(JsonString("1.2.3.4"), "\"1.2.3.4\"");
  EXPECT_EQ(JsonString("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\u000ad\\u0001\"");
  EXPECT_EQ(JsonString("\xC4\xFA"), "\"\\u00c4\\u00fa\"");
}

TEST(QxServerParts, ProfileLineEndsWithTheReleaseOffered) {
  const EncodedProfile profile = EncodeMachineProfile(MachineProfile{});
  const std::string offered = ProfileJsonLine("127.0.0.1:1", 0, profile.data(), "2.6.0");
  const std::string not_offered = ProfileJsonLine("127.0.0.1:1", 0, profile.data(), "");
  EXPECT_EQ(offered.substr(offered.size() - 35), "\",\"offered\":true,\"release\":\"2.6.0\"}");
  EXPECT_EQ(not_offered.substr(not_offered.size() - 31), "\",\"offered\":false,\"release\":\"\"}");
}

TEST(QxServerParts, DatabaseUrlsAreShownWithoutPasswords) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"postgresql://qx:s3cret@db.example:5432/fleet", "postgresql://qx:***@db.example:5432/fleet"},
      {"postgres://qx:p@ss@db/fleet?sslmode=require", "postgres://qx:***@db/fleet?sslmode=require"},
      {"postgresql://qx@db/fleet", "postgresql://qx@db/fleet"},
      {"postgresql://db/fleet?user=qx&password=s3cret&sslmode=require",
       "postgresql://db/fleet?user=qx&password=***&sslmode=require"},
      {"postgresql:///fleet?password=s3cret", "postgresql:///fleet?password=***"},
      {"sqlite:/var/lib/qxserver/profiles.db", "sqlite:/var/lib/qxserver/profiles.db"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskedUrl(c.url), c.shown) << c.url;
}

TEST(QxServerParts, DatabaseUrlSchemes) {
  EXPECT_TRUE(IsProfileDatabaseUrl("sqlite:profiles.db"));
  EXPECT_TRUE(IsProfileDatabaseUrl("postgresql://qx@127.0.0.1/fleet"));
  EXPECT_TRUE(IsProfileDatabaseUrl("postgres://qx@127.0.0.1/fleet"));
  EXPECT_FALSE(IsProfileDatabaseUrl("sqlite:"));
  EXPECT_FALSE(IsProfileDatabaseUrl("mysql://qx@127.0.0.1/fleet"));
  EXPECT_FALSE(IsProfileDatabaseUrl("profiles.db"));
}

TEST(QxServerParts, DatabaseTextIsPrintableAscii) {
  EXPECT_EQ(PrintableText("cloud"), "cloud");
  EXPECT_EQ(PrintableText("a\\b"), "a\\x5cb");
  EXPECT_EQ(PrintableText("\x01\xe4\x7f"), "\\x01\\xe4\\x7f");
}

TEST(QxServerParts, DatabaseRowHoldsEveryProfileField) {
  MachineProfile profile;
  profile.procIdCount = 4294967295u;  // beyond a signed 32-bit column
  profile.processorCount = 8;
  profile.cpuClockMHz = 3600;
  profile.physicalMemoryMB = 16384;
  profile.reserved = 7;
  profile.fixedByte = 2;
  profile.osMajor = 10;
  profile.osMinor = 0;
  profile.languageId = 2052;
  SetProfileText(profile.publicAddress, kPublicAddressSize, "203.0.113.9");
  SetProfileText(profile.tag, kProfileTagSize, "cloud");
  HelloRecord record;
  record.peer = "[::1]:50000";
  record.address = "::1";
  record.unixSeconds = 1781000000;
  record.offered = true;
  record.release = "2.6.0";
  record.profile = EncodeMachineProfile(profile);
  const std::vector<std::string> expected = {
      "1781000000", "eu-1",        "[::1]:50000", "::1", "1", "4294967295", "8",     "3600", "16384",
      "7",          "203.0.113.9", "2",           "10",  "0", "2052",       "cloud", "2.6.0"};
  EXPECT_EQ(ProfileRowValues(record, "eu-1"), expected);
  EXPECT_EQ(expected.size(), static_cast<size_t>(kProfileColumns));
}

// A queue of two with a writer that stays blocked on its first batch: later records wait, the
// ones past the capacity are dropped, and a batch that fails counts as dropped too.
TEST(QxServerParts, RecordQueueDropsWhatDoesNotFitAndWhatFails) {
  std::mutex gate;
  std::promise<void> writing;
  std::atomic<int> batches{0};
  RecordQueue queue(2, [&](const std::deque<HelloRecord>& batch) {
    const int number = batches.fetch_add(1);
    if (number == 0) {
      writing.set_value();
      std::lock_guard<std::mutex> wait_for_the_test(gate);
    }
    return !(batch.size() == 2 && number == 1);  // the second batch, of the two that waited, fails
  });
  std::unique_lock<std::mutex> held(gate);  // released before the queue closes, whatever happens
  queue.Push(HelloRecord{});                // dropped: the writer has not started
  queue.Start();
  queue.Push(HelloRecord{});
  ASSERT_EQ(writing.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  for (int i = 0; i < 5; ++i) queue.Push(HelloRecord{});  // two wait, three are dropped
  held.unlock();
  queue.Close();
  EXPECT_EQ(queue.queued(), 3u);
  EXPECT_EQ(queue.written(), 1u);
  EXPECT_EQ(queue.dropped(), 1u + 3u + 2u);
}

}  // namespace
}  // namespace qx::server
