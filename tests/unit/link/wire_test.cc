#include "link/wire.h"

#include <gtest/gtest.h>

#include <vector>

namespace qx {
namespace {

TEST(Wire, HelloIsTypeThenTheProfileBytes) {
  MachineProfile profile;
  profile.procIdCount = 0x01020304;
  profile.languageId = 2052;
  SetProfileText(profile.tag, kProfileTagSize, "update");
  auto hello = EncodeHello(profile);
  ASSERT_EQ(hello.size(), 166u);
  EXPECT_EQ(hello[0], 0x09);
  EXPECT_EQ(hello[1], 0x20);
  EncodedProfile body = EncodeMachineProfile(profile);
  EXPECT_TRUE(std::equal(body.begin(), body.end(), hello.begin() + 2));
  EXPECT_EQ(hello[2], 0x04);
  EXPECT_EQ(hello[2 + 106], 0x04);
  EXPECT_EQ(hello[2 + 107], 0x08);
}

TEST(Wire, HeartbeatAndOfferAndCloseNoticeLayouts) {
  auto heartbeat = EncodeHeartbeat();
  EXPECT_EQ(std::vector<uint8_t>(heartbeat.begin(), heartbeat.end()), (std::vector<uint8_t>{0x04, 0x10}));

  auto offer = EncodeVersionOffer({2, 6, 0x01020304, 1000});
  const std::vector<uint8_t> expected = {0x09, 0x20, 2, 0, 0, 0, 6, 0, 0, 0, 4, 3, 2, 1, 0xE8, 0x03, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(offer.begin(), offer.end()), expected);
  VersionOffer decoded = DecodeVersionOfferBody(offer.data() + 2);
  EXPECT_EQ(decoded.major, 2u);
  EXPECT_EQ(decoded.minor, 6u);
  EXPECT_EQ(decoded.build, 0x01020304u);
  EXPECT_EQ(decoded.size, 1000u);

  EXPECT_EQ(EncodeCloseNotice({}), (std::vector<uint8_t>{0x10, 0x20, 0, 0}));
  EXPECT_EQ(EncodeCloseNotice({7, 8, 9}), (std::vector<uint8_t>{0x10, 0x20, 3, 0, 7, 8, 9}));
  EXPECT_EQ(EncodeCloseNotice(std::vector<uint8_t>(65535, 1)).size(), 4u + 65535u);
}

TEST(Wire, PackageSizeFieldIsThousandthsOfAMebibyteRoundedUp) {
  struct Case {
    uint64_t bytes;
    uint32_t field;
  } cases[] = {
      {0, 0}, {1, 1}, {1048576, 1000}, {1048577, 1001}, {524288, 500}, {1048, 1}, {1049, 2},
      {uint64_t{1} << 50, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) EXPECT_EQ(PackageSizeField(c.bytes), c.field) << c.bytes;
}

std::vector<ClientStreamParser::Event> Feed(ClientStreamParser& parser, const std::vector<uint8_t>& bytes,
                                            size_t piece) {
  std::vector<ClientStreamParser::Event> events;
  for (size_t at = 0; at < bytes.size();) {
    size_t length = std::min(piece, bytes.size() - at);
    size_t offset = 0;
    while (offset < length) {
      size_t used = 0;
      auto event = parser.Next(bytes.data() + at + offset, length - offset, &used);
      offset += used;
      if (event != ClientStreamParser::Event::kNeedMore) events.push_back(event);
      if (event == ClientStreamParser::Event::kInvalid) return events;
    }
    at += length;
  }
  return events;
}

TEST(Wire, ServerSplitsTheClientStreamWhateverThePieces) {
  using Event = ClientStreamParser::Event;
  MachineProfile profile;
  profile.cpuClockMHz = 3000;
  SetProfileText(profile.publicAddress, kPublicAddressSize, "203.0.113.9");
  auto hello = EncodeHello(profile);
  auto heartbeat = EncodeHeartbeat();
  std::vector<uint8_t> stream(hello.begin(), hello.end());
  for (int i = 0; i < 3; ++i) stream.insert(stream.end(), heartbeat.begin(), heartbeat.end());

  for (size_t piece : {size_t{1}, size_t{3}, size_t{165}, stream.size()}) {
    ClientStreamParser parser;
    std::vector<Event> events;
    size_t at = 0;
    EncodedProfile seen{};
    while (at < stream.size()) {
      size_t length = std::min(piece, stream.size() - at);
      size_t used = 0;
      Event event = parser.Next(stream.data() + at, length, &used);
      at += used;
      if (event == Event::kHello) std::copy(parser.profile(), parser.profile() + kMachineProfileSize, seen.begin());
      if (event != Event::kNeedMore) events.push_back(event);
    }
    EXPECT_EQ(events, (std::vector<Event>{Event::kHello, Event::kHeartbeat, Event::kHeartbeat, Event::kHeartbeat}))
        << piece;
    EXPECT_EQ(seen, EncodeMachineProfile(profile)) << piece;
  }
}

TEST(Wire, AnUnknownTypeFromAClientIsInvalidForGood) {
  using Event = ClientStreamParser::Event;
  ClientStreamParser parser;
  EXPECT_EQ(Feed(parser, {0x04, 0x10, 0x01, 0x00, 0x04, 0x10}, 1), (std::vector<Event>{Event::kHeartbeat, Event::kInvalid}));
  size_t used = 9;
  const uint8_t heartbeat[] = {0x04, 0x10};
  EXPECT_EQ(parser.Next(heartbeat, 2, &used), Event::kInvalid);
  EXPECT_EQ(used, 0u);
}

}  // namespace
}  // namespace qx
