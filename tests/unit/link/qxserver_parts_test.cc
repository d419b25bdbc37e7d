#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "link/machine_profile.h"
#include "profile_json.h"
#include "profile_store.h"
#include "record_queue.h"
#include "rollout.h"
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
    Offer offer;
    EXPECT_EQ(ParseVersion(c.text, &offer), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(offer.major, c.major) << c.text;
    EXPECT_EQ(offer.minor, c.minor) << c.text;
    EXPECT_EQ(offer.build, c.build) << c.text;
  }
}

TEST(QxServerParts, Manifest) {
  Offer offer;
  // A manifest without rollout keys, as written before them: everyone, no seed, not paused.
  EXPECT_TRUE(ParseManifest("# comment\nversion = 3.1.7\r\n\nsize_bytes=2097152  # bytes\n", &offer));
  EXPECT_EQ(offer.major, 3u);
  EXPECT_EQ(offer.build, 7u);
  EXPECT_EQ(offer.sizeBytes, 2097152u);
  EXPECT_EQ(offer.rollout.basisPoints, 10000u);
  EXPECT_EQ(offer.rollout.seed, "");
  EXPECT_FALSE(offer.rollout.paused);

  std::string error;
  EXPECT_TRUE(
      ParseManifest("version = 3.1.7\nsize_bytes = 1\nrollout_percent = 12.5\n"
                    "rollout_seed =  spring 2027 \npaused = false\n",
                    &offer, &error))
      << error;
  EXPECT_EQ(offer.rollout.basisPoints, 1250u);
  EXPECT_EQ(offer.rollout.seed, "spring 2027");
  EXPECT_FALSE(offer.rollout.paused);
  EXPECT_TRUE(ParseManifest("version = 3.1.7\nsize_bytes = 1\npaused = true\n", &offer));
  EXPECT_TRUE(offer.rollout.paused);
  EXPECT_EQ(OfferSummary(offer), "offer 3.1.7, 1 bytes, paused: offered to nobody");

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
  };
  for (const Refused& r : refused) {
    Offer untouched;
    std::string why;
    EXPECT_FALSE(ParseManifest(r.text, &untouched, &why)) << r.text;
    EXPECT_EQ(why, r.error) << r.text;
    EXPECT_EQ(untouched.major, 0u) << r.text;
  }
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

TEST(QxServerParts, ProfileLineEndsWithWhetherTheReleaseWasOffered) {
  const EncodedProfile profile = EncodeMachineProfile(MachineProfile{});
  const std::string offered = ProfileJsonLine("127.0.0.1:1", 0, profile.data(), true);
  const std::string not_offered = ProfileJsonLine("127.0.0.1:1", 0, profile.data(), false);
  EXPECT_EQ(offered.substr(offered.size() - 17), "\",\"offered\":true}");
  EXPECT_EQ(not_offered.substr(not_offered.size() - 18), "\",\"offered\":false}");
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
  record.profile = EncodeMachineProfile(profile);
  const std::vector<std::string> expected = {
      "1781000000", "eu-1", "[::1]:50000", "::1", "1",  "4294967295", "8",    "3600",
      "16384",      "7",    "203.0.113.9", "2",   "10", "0",          "2052", "cloud"};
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
