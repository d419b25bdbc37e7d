// The session threads against a scripted update server on loopback.
#include "link/session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <optional>

#include "link/machine_profile.h"
#include "link/wire.h"
#include "loopback.h"
#include "settings/settings_record.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using testing::Fd;
using testing::LoopbackListener;
using testing::WaitFor;

// Keeps what the session hands on, in order.
class RecordingSink : public VerdictSink {
 public:
  // published_before_announce_ is a snapshot taken at this moment: it is true only if a verdict
  // had already been published. That keeps the order of the two calls checkable later, when both
  // values are set and would no longer show which came first.
  void Announce(const OfferVerdict& verdict) override {
    std::lock_guard<std::mutex> hold(lock_);
    announced_ = verdict;
    published_before_announce_ = published_.has_value();
  }
  void Publish(const OfferVerdict& verdict) override {
    std::lock_guard<std::mutex> hold(lock_);
    published_ = verdict;
    // published_ keeps only the latest verdict, so a second one would overwrite the first
    // unnoticed; the counter is what reveals it.
    ++publishes_;
  }
  void Attempted(const ConnectAttempt& attempt) override {
    std::lock_guard<std::mutex> hold(lock_);
    attempts_.push_back(attempt);
  }
  // Returns a copy made under the lock, because the session may append another attempt while the
  // test is still looking at the result.
  std::vector<ConnectAttempt> attempts() {
    std::lock_guard<std::mutex> hold(lock_);
    return attempts_;
  }
  std::optional<OfferVerdict> announced() {
    std::lock_guard<std::mutex> hold(lock_);
    return announced_;
  }
  std::optional<OfferVerdict> published() {
    std::lock_guard<std::mutex> hold(lock_);
    return published_;
  }
  int publishes() {
    std::lock_guard<std::mutex> hold(lock_);
    return publishes_;
  }
  bool publishedBeforeAnnounce() {
    std::lock_guard<std::mutex> hold(lock_);
    return published_before_announce_;
  }

 private:
  std::mutex lock_;
  std::optional<OfferVerdict> announced_;
  std::optional<OfferVerdict> published_;
  int publishes_ = 0;
  bool published_before_announce_ = false;
  std::vector<ConnectAttempt> attempts_;
};

class SessionTest : public ::testing::Test {
 protected:
  // Listening starts before any session does, so the first connection attempt can succeed. A
  // listener that is bound but not told to listen refuses connections, which the retry tests use
  // with a second one.
  void SetUp() override {
    profile_.cpuClockMHz = 2995;
    profile_.languageId = 1033;
    listener_.Listen();
  }

  // Reads the fixture's members at the moment of the call. A test that wants another recorded
  // version, language, heartbeat or sink has to set the member before it starts the session; a
  // later change does not reach a config already built.
  SessionConfig Config() {
    SessionConfig config;
    config.host = "127.0.0.1";
    config.port = listener_.port();
    // The verdict follows its announcement after this pause. At 20 ms the order of the two can
    // still be seen, while the tests that sleep 50 or 100 ms to rule out a late verdict wait well
    // past it.
    config.announceMillis = 20;
    config.heartbeatMillis = heartbeat_millis_;
    config.recorded = recorded_;
    config.language = language_;
    config.profile = profile_;
    config.verdicts = sink_;
    return config;
  }

  // Starts a session and takes its connection and Hello.
  Fd StartAndAcceptHello() {
    link_ = StartSessionThread(platform::DefaultEnv(), Config());
    Fd peer = listener_.Accept();
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so do not
    // compile in a function that returns an Fd.
    EXPECT_TRUE(peer);
    // Taking the whole Hello off the stream here means that the next bytes a test reads are
    // heartbeats.
    std::vector<uint8_t> hello = testing::ReadBytes(peer.get(), kHelloSize);
    EXPECT_EQ(hello.size(), kHelloSize);
    return peer;
  }

  // Waits for the published verdict, the later of the two calls, so the announcement can be
  // examined as well once this returns true.
  bool Decided() {
    return WaitFor([&] { return sink_->published().has_value(); });
  }
  // The link's socket goes back to kNoSocket when the session lets go of its connection; polling
  // that value is how a test learns of the end without joining a thread.
  bool SessionClosed() {
    return WaitFor([&] { return link_->socket.load() == platform::kNoSocket; });
  }

  LoopbackListener listener_;
  std::shared_ptr<SessionLink> link_;
  uint32_t heartbeat_millis_ = 1000;
  // The baseline that offers are compared with: 2.5.123 or older brings no update, 2.6.0 does.
  Version recorded_{2, 5, 123};
  int32_t language_ = 1033;
  MachineProfile profile_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST_F(SessionTest, HelloCarriesTheProfileThenHeartbeatsEverySecond) {
  link_ = StartSessionThread(platform::DefaultEnv(), Config());
  Fd peer = listener_.Accept();
  ASSERT_TRUE(peer);
  std::vector<uint8_t> hello = testing::ReadBytes(peer.get(), kHelloSize);
  ASSERT_EQ(hello.size(), kHelloSize);
  // The session fills the public address (no address-echo page configured) and the tag.
  MachineProfile expected = profile_;
  SetProfileText(expected.publicAddress, kPublicAddressSize, "0.0.0.0");
  SetProfileText(expected.tag, kProfileTagSize, kProfileTag);
  // Comparing the encoded bytes checks the values and their layout on the wire in one step.
  auto encoded = EncodeHello(expected);
  EXPECT_EQ(hello, std::vector<uint8_t>(encoded.begin(), encoded.end()));

  // The first heartbeat follows at once, the next ones a second apart.
  std::vector<testing::Clock::time_point> times;
  // Three heartbeats give two intervals to measure. The limit of 900 ms leaves 100 ms of slack for
  // the moments at which this thread gets to read.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(testing::ReadBytes(peer.get(), 2), (std::vector<uint8_t>{0x04, 0x10}));
    times.push_back(testing::Clock::now());
  }
  EXPECT_GE(times[2] - times[1], 900ms);
  EXPECT_GE(times[1] - times[0], 900ms);
  // No offer was sent, so heartbeats alone must not produce an announcement.
  EXPECT_FALSE(sink_->announced().has_value());
  peer.reset();
  EXPECT_TRUE(SessionClosed()) << "the sender ends when a heartbeat fails";
}

TEST_F(SessionTest, UnknownTypeBeforeTheOfferIsDropped) {
  Fd peer = StartAndAcceptHello();
  // A type word is two bytes. Dropping more or fewer than these two would shift the offer behind
  // them and garble its numbers.
  testing::WriteAll(peer.get(), std::vector<uint8_t>{0x01, 0x00});
  // The same version as recorded_, so the verdict is "no update". The size field of 1000 becomes
  // 1000 / 1000 * 1024 * 1024 = 1048576 announced bytes.
  auto offer = EncodeVersionOffer({2, 5, 123, 1000});
  testing::WriteAll(peer.get(), offer.data(), offer.size());
  ASSERT_TRUE(Decided());
  const OfferVerdict verdict = *sink_->published();
  EXPECT_FALSE(verdict.update);
  EXPECT_EQ(verdict.statusLine, "No new version, the current version is 2.05.0123");
  EXPECT_EQ(verdict.announcedBytes, 1048576.0f);
  EXPECT_TRUE(verdict.packageKey.empty());
  EXPECT_FALSE(sink_->publishedBeforeAnnounce());
  // Heartbeats go on after the offer.
  EXPECT_EQ(testing::ReadBytes(peer.get(), 2).size(), 2u);
  // The heartbeat read just before may have been waiting since the Hello. This one is due a second
  // after it, so it shows that the sender outlived the offer.
  EXPECT_EQ(testing::ReadBytes(peer.get(), 2), (std::vector<uint8_t>{0x04, 0x10}));
}

TEST_F(SessionTest, AServerStreamingOnlyUnknownWordsIsGivenUp) {
  Fd peer = StartAndAcceptHello();
  // Far more words than the bound, then an offer that must not be read any more.
  std::vector<uint8_t> words(2 * (kMaxUnknownWords + 100));
  // The buffer is zeroed, so setting each even byte yields the pair 0x01 0x00 again and again, the
  // same unknown type as in the test above.
  for (size_t i = 0; i < words.size(); i += 2) words[i] = 0x01;
  testing::WriteAll(peer.get(), words);
  // Newer than the recorded 2.5.123: if the session still read it, an update would be published
  // and the last check would fail.
  auto offer = EncodeVersionOffer({2, 6, 0, 1000});
  testing::WriteAll(peer.get(), offer.data(), offer.size());
  EXPECT_TRUE(SessionClosed());
  // A closed socket does not rule out a verdict still under way. 50 ms outlasts the announcement
  // pause of 20 ms, so a late one would be seen.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sink_->published().has_value());
}

TEST_F(SessionTest, OfferSplitAcrossSmallWritesStartsTheUpdate) {
  // With 9999 as the last number the offered 2.6.0 is newer only by its middle number, so the
  // comparison has to go from left to right and stop at the first difference.
  recorded_ = Version{2, 5, 9999};
  language_ = kLanguageChinese;
  Fd peer = StartAndAcceptHello();
  auto offer = EncodeVersionOffer({2, 6, 0, 2500});
  // One byte per write, 3 ms apart, makes a single receive likely to return only part of the
  // offer; the session has to go on reading until it is complete.
  for (uint8_t byte : offer) {
    testing::WriteAll(peer.get(), &byte, 1);
    std::this_thread::sleep_for(3ms);
  }
  ASSERT_TRUE(Decided());
  const OfferVerdict verdict = *sink_->published();
  EXPECT_TRUE(verdict.update);
  EXPECT_EQ(verdict.packageKey, "qx/2/6.0.BIN");
  EXPECT_TRUE(verdict.offered == (Version{2, 6, 0}));
  // 2500 / 1000 * 1024 * 1024 = 2621440, which a float holds exactly, so comparing for equality is
  // sound.
  EXPECT_EQ(verdict.announcedBytes, 2500.0f / 1000.0f * 1024.0f * 1024.0f);
  EXPECT_EQ(
      verdict.statusLine,
      "\xCC\xBD\xB2\xE2\xB5\xBD\xD0\xC2\xB0\xE6\xB1\xBE 2.06.0000, \xD5\xFD\xD4\xDA\xB8\xFC\xD0\xC2...\n\n");
  // The announcement comes first, the verdict after the announcement pause.
  ASSERT_TRUE(sink_->announced().has_value());
  EXPECT_EQ(sink_->announced()->statusLine, verdict.statusLine);
  EXPECT_FALSE(sink_->publishedBeforeAnnounce());
}

TEST_F(SessionTest, OnlyTheFirstOfferCounts) {
  Fd peer = StartAndAcceptHello();
  // Older than the recorded 2.5.123 and therefore no update, whereas the second offer would be
  // one. The verdict thus tells which of the two was used.
  auto first = EncodeVersionOffer({2, 5, 0, 0});
  auto second = EncodeVersionOffer({9, 0, 0, 0});
  testing::WriteAll(peer.get(), first.data(), first.size());
  testing::WriteAll(peer.get(), second.data(), second.size());
  ASSERT_TRUE(Decided());
  // Five announcement pauses, time enough for a second verdict to arrive if the second offer were
  // acted on.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sink_->publishes(), 1);
  EXPECT_FALSE(sink_->published()->update);
}

TEST_F(SessionTest, CloseNoticeEndsTheConnectionWithoutAVerdict) {
  // The shortest and the longest body that a 16-bit length can state.
  for (size_t length : {size_t{0}, size_t{65535}}) {
    SCOPED_TRACE(length);
    Fd peer = StartAndAcceptHello();
    testing::WriteAll(peer.get(), EncodeCloseNotice(std::vector<uint8_t>(length, 0x5A)));
    EXPECT_TRUE(testing::SeesEndOfFile(peer.get()));
    EXPECT_TRUE(SessionClosed());
    EXPECT_FALSE(sink_->announced().has_value());
  }
}

TEST_F(SessionTest, PeerClosingMidOfferHasNoEffect) {
  heartbeat_millis_ = 50;  // the sender notices the closed peer at its next heartbeat
  // One byte is half a type word, two are the type word with nothing behind it, and the other cuts
  // fall inside the offer's fields.
  for (size_t cut : {size_t{1}, size_t{2}, size_t{7}, size_t{17}}) {
    SCOPED_TRACE(cut);
    Fd peer = StartAndAcceptHello();
    // Newer than the recorded version, so acting on a partly received offer would show up as an
    // announcement.
    auto offer = EncodeVersionOffer({3, 0, 0, 1000});
    testing::WriteAll(peer.get(), offer.data(), cut);
    peer.reset();
    EXPECT_TRUE(SessionClosed());
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(sink_->announced().has_value());
  }
}

TEST_F(SessionTest, RefusedConnectionsAreRetriedEverySecond) {
  LoopbackListener refusing;  // bound but not listening: connections are refused
  std::mutex lock;
  std::vector<std::pair<testing::Clock::time_point, bool>> attempts;
  SessionConfig config = Config();
  config.port = refusing.port();
  config.onConnectAttempt = [&](bool connected) {
    std::lock_guard<std::mutex> hold(lock);
    attempts.emplace_back(testing::Clock::now(), connected);
  };
  auto count = [&] {
    std::lock_guard<std::mutex> hold(lock);
    return attempts.size();
  };
  link_ = StartSessionThread(platform::DefaultEnv(), config);
  // Three refusals are awaited before the port opens, which gives at least two full retry
  // intervals between failures.
  ASSERT_TRUE(WaitFor([&] { return count() >= 3; }));
  refusing.Listen();
  Fd peer = refusing.Accept();
  ASSERT_TRUE(peer);
  EXPECT_EQ(testing::ReadBytes(peer.get(), kHelloSize).size(), kHelloSize);
  // Held to the end of the test, so the list cannot grow while it is examined.
  std::lock_guard<std::mutex> hold(lock);
  // The three refusals awaited above and the attempt that connected.
  ASSERT_GE(attempts.size(), 4u);
  for (size_t i = 0; i + 1 < attempts.size(); ++i) {
    EXPECT_FALSE(attempts[i].second);
    EXPECT_GE(attempts[i + 1].first - attempts[i].first, 900ms);
  }
  EXPECT_TRUE(attempts.back().second);
}

TEST_F(SessionTest, EachAttemptSaysWhetherAnythingCanCome) {
  LoopbackListener refusing;  // bound but not listening
  struct Case {
    const char* host;
    uint16_t port;
    bool resolved;
    platform::ConnectOutcome outcome;
    const char* reason;
    bool nothingCanCome;
  };
  // The unresolvable name is paired with the port of a listening server, so only the lookup can
  // fail. The .invalid domain is reserved and does not resolve.
  const Case cases[] = {
      {"127.0.0.1", refusing.port(), true, platform::ConnectOutcome::kRefused, "refused", true},
      {"qx-update.invalid", listener_.port(), false, platform::ConnectOutcome::kFailed, "no such host", true},
      {"127.0.0.1", listener_.port(), true, platform::ConnectOutcome::kConnected, "connected", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // A fresh sink for each case keeps attempts of an earlier session, which may still be
    // retrying, out of this case's list.
    sink_ = std::make_shared<RecordingSink>();
    SessionConfig config = Config();
    config.host = c.host;
    config.port = c.port;
    link_ = StartSessionThread(platform::DefaultEnv(), config);
    ASSERT_TRUE(WaitFor([&] { return !sink_->attempts().empty(); }));
    // Failing sessions go on trying, so the list may grow; only the first attempt is compared, and
    // its number starts at 1.
    const ConnectAttempt first = sink_->attempts().front();
    EXPECT_EQ(first.number, 1u);
    EXPECT_EQ(first.resolved, c.resolved);
    EXPECT_EQ(first.outcome, c.outcome);
    EXPECT_STREQ(first.Reason(), c.reason);
    EXPECT_EQ(first.NothingCanCome(), c.nothingCanCome);
    if (first.connected()) {
      EXPECT_TRUE(listener_.Accept());
    }
  }
}

TEST(SessionConfigTest, DefaultsToLoopbackAndPort9910) {
  DeploymentSettings settings;
  settings.addressEchoUrls[2] = "https://echo.example/ip.php";
  SessionConfig config = SessionConfigFrom(settings);
  EXPECT_EQ(config.host, "127.0.0.1");
  EXPECT_EQ(config.port, 9910);
  EXPECT_EQ(config.echoUrls[2], "https://echo.example/ip.php");
  // Setting both fields shows that the loopback host and port 9910 are used only as defaults.
  settings.serverHost = "updates.example";
  settings.serverPort = 19910;
  config = SessionConfigFrom(settings);
  EXPECT_EQ(config.host, "updates.example");
  EXPECT_EQ(config.port, 19910);
}

TEST(TransferAll, ZeroSocketFailsAtOnce) {
  uint8_t byte = 0;
  // Both calls report -1 for the missing socket, so a caller that lost its connection sees an
  // ordinary failure.
  EXPECT_EQ(SendAll(platform::DefaultEnv(), platform::kNoSocket, &byte, 1), -1);
  EXPECT_EQ(ReceiveAll(platform::DefaultEnv(), platform::kNoSocket, &byte, 1), -1);
}

}  // namespace
}  // namespace qx
