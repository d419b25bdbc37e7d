// The session threads against a scripted update server on loopback.
#include "link/session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "link/machine_profile.h"
#include "link/wire.h"
#include "loopback.h"
#include "run/run_state.h"
#include "settings/settings_record.h"
#include "ui/progress_model.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using test::Fd;
using test::LoopbackListener;
using test::WaitFor;

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetRunState();
    TheSettingsRecord() = SettingsRecord{};
    TheSettingsRecord().setVersion(2, 5, 123);
    TheSettingsRecord().setLanguage(1033);
    TheMachineProfile() = MachineProfile{};
    TheMachineProfile().cpuClockMHz = 2995;
    TheMachineProfile().languageId = 1033;
    TheProgressModel().percent.store(57);
    listener_.Listen();
  }

  SessionConfig Config() {
    SessionConfig config;
    config.host = "127.0.0.1";
    config.port = listener_.port();
    config.announceMillis = 20;
    config.heartbeatMillis = heartbeat_millis_;
    return config;
  }

  // Starts a session and takes its connection and Hello.
  Fd StartAndAcceptHello() {
    link_ = StartSessionThread(Config());
    Fd peer = listener_.Accept();
    EXPECT_TRUE(peer);
    std::vector<uint8_t> hello = test::ReadBytes(peer.get(), kHelloSize);
    EXPECT_EQ(hello.size(), kHelloSize);
    return peer;
  }

  int32_t UpdateState() { return TheRunState().UpdateState.load(std::memory_order_acquire); }
  std::string Status() {
    char text[kStatusLineSize];
    TheRunState().statusLine.CopyTo(text);
    return text;
  }
  bool SessionClosed() { return WaitFor([&] { return link_->socket.load() == platform::kNoSocket; }); }

  LoopbackListener listener_;
  std::shared_ptr<SessionLink> link_;
  uint32_t heartbeat_millis_ = 1000;
};

TEST_F(SessionTest, HelloCarriesTheProfileThenHeartbeatsEverySecond) {
  link_ = StartSessionThread(Config());
  Fd peer = listener_.Accept();
  ASSERT_TRUE(peer);
  std::vector<uint8_t> hello = test::ReadBytes(peer.get(), kHelloSize);
  ASSERT_EQ(hello.size(), kHelloSize);
  MachineProfile expected = TheMachineProfile();
  EXPECT_STREQ(expected.publicAddress, "0.0.0.0");  // no address-echo page configured
  EXPECT_STREQ(expected.tag, "update");
  auto encoded = EncodeHello(expected);
  EXPECT_EQ(hello, std::vector<uint8_t>(encoded.begin(), encoded.end()));

  // The first heartbeat follows at once, the next ones a second apart.
  std::vector<test::Clock::time_point> times;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(test::ReadBytes(peer.get(), 2), (std::vector<uint8_t>{0x04, 0x10}));
    times.push_back(test::Clock::now());
  }
  EXPECT_GE(times[2] - times[1], 900ms);
  EXPECT_GE(times[1] - times[0], 900ms);
  EXPECT_EQ(UpdateState(), kUpdateChecking);
  peer.reset();
  EXPECT_TRUE(SessionClosed()) << "the sender ends when a heartbeat fails";
}

TEST_F(SessionTest, UnknownTypeBeforeTheOfferIsDropped) {
  Fd peer = StartAndAcceptHello();
  test::WriteAll(peer.get(), std::vector<uint8_t>{0x01, 0x00});
  auto offer = EncodeVersionOffer({2, 5, 123, 1000});
  test::WriteAll(peer.get(), offer.data(), offer.size());
  ASSERT_TRUE(WaitFor([&] { return UpdateState() != kUpdateChecking; }));
  EXPECT_EQ(UpdateState(), kUpdateNotDue);
  EXPECT_EQ(Status(), "No new version, the current version is 2.05.0123");
  EXPECT_EQ(TheRunState().ExpectedPackageSize.load(), 1048576.0f);
  EXPECT_EQ(TheProgressModel().percent.load(), 57);
  // Heartbeats go on after the offer.
  EXPECT_EQ(test::ReadBytes(peer.get(), 2).size(), 2u);
  EXPECT_EQ(test::ReadBytes(peer.get(), 2), (std::vector<uint8_t>{0x04, 0x10}));
}

TEST_F(SessionTest, OfferSplitAcrossSmallWritesStartsTheUpdate) {
  TheSettingsRecord().setVersion(2, 5, 9999);
  TheSettingsRecord().setLanguage(kLanguageChinese);
  const SettingsRecord before = TheSettingsRecord();
  Fd peer = StartAndAcceptHello();
  auto offer = EncodeVersionOffer({2, 6, 0, 2500});
  for (uint8_t byte : offer) {
    test::WriteAll(peer.get(), &byte, 1);
    std::this_thread::sleep_for(3ms);
  }
  ASSERT_TRUE(WaitFor([&] { return UpdateState() != kUpdateChecking; }));
  EXPECT_EQ(UpdateState(), kUpdateDue);
  EXPECT_STREQ(TheRunState().PackageKey, "qx/2/6.0.BIN");
  EXPECT_EQ(TheRunState().OfferedVersion.major, 2u);
  EXPECT_EQ(TheRunState().OfferedVersion.minor, 6u);
  EXPECT_EQ(TheRunState().OfferedVersion.build, 0u);
  EXPECT_EQ(TheRunState().ExpectedPackageSize.load(), 2500.0f / 1000.0f * 1024.0f * 1024.0f);
  EXPECT_EQ(Status(), "\xCC\xBD\xB2\xE2\xB5\xBD\xD0\xC2\xB0\xE6\xB1\xBE 2.06.0000, \xD5\xFD\xD4\xDA\xB8\xFC\xD0\xC2...\n\n");
  EXPECT_TRUE(WaitFor([&] { return TheProgressModel().percent.load() == 0; }));
  // The settings record takes the version only after a successful installation.
  EXPECT_EQ(std::memcmp(TheSettingsRecord().bytes, before.bytes, kSettingsRecordSize), 0);
}

TEST_F(SessionTest, OnlyTheFirstOfferCounts) {
  Fd peer = StartAndAcceptHello();
  auto first = EncodeVersionOffer({2, 5, 0, 0});
  auto second = EncodeVersionOffer({9, 0, 0, 0});
  test::WriteAll(peer.get(), first.data(), first.size());
  test::WriteAll(peer.get(), second.data(), second.size());
  ASSERT_TRUE(WaitFor([&] { return UpdateState() != kUpdateChecking; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(UpdateState(), kUpdateNotDue);
  EXPECT_EQ(TheRunState().PackageKey[0], 0);
}

TEST_F(SessionTest, CloseNoticeEndsTheConnectionWithoutAVerdict) {
  for (size_t length : {size_t{0}, size_t{65535}}) {
    SCOPED_TRACE(length);
    Fd peer = StartAndAcceptHello();
    test::WriteAll(peer.get(), EncodeCloseNotice(std::vector<uint8_t>(length, 0x5A)));
    EXPECT_TRUE(test::SeesEndOfFile(peer.get()));
    EXPECT_TRUE(SessionClosed());
    EXPECT_EQ(UpdateState(), kUpdateChecking);
  }
}

TEST_F(SessionTest, PeerClosingMidOfferHasNoEffect) {
  heartbeat_millis_ = 50;  // the sender notices the closed peer at its next heartbeat
  for (size_t cut : {size_t{1}, size_t{2}, size_t{7}, size_t{17}}) {
    SCOPED_TRACE(cut);
    Fd peer = StartAndAcceptHello();
    auto offer = EncodeVersionOffer({3, 0, 0, 1000});
    test::WriteAll(peer.get(), offer.data(), cut);
    peer.reset();
    EXPECT_TRUE(SessionClosed());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(UpdateState(), kUpdateChecking);
    EXPECT_EQ(TheRunState().ExpectedPackageSize.load(), -1.0f);
  }
}

TEST_F(SessionTest, RefusedConnectionsAreRetriedEverySecond) {
  LoopbackListener refusing;  // bound but not listening: connections are refused
  std::mutex lock;
  std::vector<std::pair<test::Clock::time_point, bool>> attempts;
  SessionConfig config = Config();
  config.port = refusing.port();
  config.onConnectAttempt = [&](bool connected) {
    std::lock_guard<std::mutex> hold(lock);
    attempts.emplace_back(test::Clock::now(), connected);
  };
  auto count = [&] {
    std::lock_guard<std::mutex> hold(lock);
    return attempts.size();
  };
  link_ = StartSessionThread(config);
  ASSERT_TRUE(WaitFor([&] { return count() >= 3; }));
  refusing.Listen();
  Fd peer = refusing.Accept();
  ASSERT_TRUE(peer);
  EXPECT_EQ(test::ReadBytes(peer.get(), kHelloSize).size(), kHelloSize);
  std::lock_guard<std::mutex> hold(lock);
  ASSERT_GE(attempts.size(), 4u);
  for (size_t i = 0; i + 1 < attempts.size(); ++i) {
    EXPECT_FALSE(attempts[i].second);
    EXPECT_GE(attempts[i + 1].first - attempts[i].first, 900ms);
  }
  EXPECT_TRUE(attempts.back().second);
}

TEST(SessionConfigTest, DefaultsToLoopbackAndPort9910) {
  DeploymentSettings settings;
  settings.addressEchoUrls[2] = "https://echo.example/ip.php";
  SessionConfig config = SessionConfigFrom(settings);
  EXPECT_EQ(config.host, "127.0.0.1");
  EXPECT_EQ(config.port, 9910);
  EXPECT_EQ(config.echoUrls[2], "https://echo.example/ip.php");
  settings.serverHost = "updates.example";
  settings.serverPort = 19910;
  config = SessionConfigFrom(settings);
  EXPECT_EQ(config.host, "updates.example");
  EXPECT_EQ(config.port, 19910);
}

TEST(TransferAll, ZeroSocketFailsAtOnce) {
  uint8_t byte = 0;
  EXPECT_EQ(SendAll(platform::kNoSocket, &byte, 1), -1);
  EXPECT_EQ(ReceiveAll(platform::kNoSocket, &byte, 1), -1);
}

}  // namespace
}  // namespace qx
