/*
 * Checks the byte layouts of the messages between client and server and the two parsers that split
 * a stream back into them. A message opens with a two-byte type, low byte first. The type bytes 09
 * 20 mean a hello from the client but an offer from the server, so the direction picks the parser.
 * The parser tests cut one stream in many places and expect the same events each time. A caller
 * runs Next, moves on by `used` and calls again until the piece is spent.
 */
#include "link/wire.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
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
  // languageId starts at offset 106 of the profile; 2052 is 0x0804, so 04 precedes 08.
  EXPECT_EQ(hello[2 + 106], 0x04);
  EXPECT_EQ(hello[2 + 107], 0x08);
}

TEST(Wire, HeartbeatAndOfferAndCloseNoticeLayouts) {
  auto heartbeat = EncodeHeartbeat();
  EXPECT_EQ(std::vector<uint8_t>(heartbeat.begin(), heartbeat.end()), (std::vector<uint8_t>{0x04, 0x10}));

  auto offer = EncodeVersionOffer({2, 6, 0x01020304, 1000});
  // 1000 is 0x03E8, sent as E8 03 00 00. The offer has 2 type bytes and four fields of 4 bytes, 18
  // in all.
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

// The field is bytes * 1000 / 1048576 rounded up: 1048 bytes give 0.9995 and so 1, 1049 give
// 1.0004 and so 2. At 2^50 bytes the result, 2^30 * 1000, no longer fits 32 bits and the field
// stays at its maximum.
TEST(Wire, PackageSizeFieldIsThousandthsOfAMebibyteRoundedUp) {
  struct Case {
    uint64_t bytes;
    uint32_t field;
  } cases[] = {
      {0, 0},        {1, 1},    {1048576, 1000}, {1048577, 1001},
      {524288, 500}, {1048, 1}, {1049, 2},       {uint64_t{1} << 50, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) EXPECT_EQ(PackageSizeField(c.bytes), c.field) << c.bytes;
}

// Collects the events of a client stream handed over `piece` bytes at a time. One piece can
// complete several messages, so the inner loop calls Next again with what is left of it. The
// parser belongs to the caller and keeps its state after the return.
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
      // Once invalid, the parser takes no more bytes, so going on would never reach the end of the
      // piece.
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

  // 165 stops one byte short of the 166-byte hello, 1 splits every type word, and the full size
  // offers all four messages to a single call, which can report just the first.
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
      if (event == Event::kHello)
        std::copy(parser.profile(), parser.profile() + kMachineProfileSize, seen.begin());
      if (event != Event::kNeedMore) events.push_back(event);
    }
    EXPECT_EQ(events,
              (std::vector<Event>{Event::kHello, Event::kHeartbeat, Event::kHeartbeat, Event::kHeartbeat}))
        << piece;
    EXPECT_EQ(seen, EncodeMachineProfile(profile)) << piece;
  }
}

TEST(Wire, AnUnknownTypeFromAClientIsInvalidForGood) {
  using Event = ClientStreamParser::Event;
  ClientStreamParser parser;
  // The word 0x0001 is no client message. Feed stops there and does not reach the good heartbeat
  // behind it; the direct call below checks that one is refused as well.
  EXPECT_EQ(Feed(parser, {0x04, 0x10, 0x01, 0x00, 0x04, 0x10}, 1),
            (std::vector<Event>{Event::kHeartbeat, Event::kInvalid}));
  size_t used = 9;
  const uint8_t heartbeat[] = {0x04, 0x10};
  EXPECT_EQ(parser.Next(heartbeat, 2, &used), Event::kInvalid);
  EXPECT_EQ(used, 0u);
}

// What ServerStreamParser completed, and the stream offset where the message ended.
std::string Describe(const ServerStreamParser& parser, ServerStreamParser::Event event, size_t end) {
  char text[96];
  switch (event) {
    case ServerStreamParser::Event::kVersionOffer: {
      const VersionOffer& offer = parser.offer();
      std::snprintf(text, sizeof text, "offer %x.%x.%x size %x", offer.major, offer.minor, offer.build,
                    offer.size);
      break;
    }
    case ServerStreamParser::Event::kCloseNotice:
      std::snprintf(text, sizeof text, "notice %u", parser.noticeLength());
      break;
    case ServerStreamParser::Event::kOtherWord:
      std::snprintf(text, sizeof text, "word %04x", parser.otherType());
      break;
    case ServerStreamParser::Event::kNeedMore:
      std::snprintf(text, sizeof text, "need more");
      break;
  }
  return std::string(text) + " @" + std::to_string(end);
}

// Feeds `stream` to a fresh parser in pieces that end at `cuts` (ascending offsets), each piece
// in a buffer of its own and each preceded by an empty one, which must complete nothing.
std::vector<std::string> ParseServerStream(const std::vector<uint8_t>& stream,
                                           const std::vector<size_t>& cuts) {
  ServerStreamParser parser;
  std::vector<std::string> events;
  size_t start = 0;
  // One round more than there are cuts: the last piece runs to the end of the stream, and an empty
  // stream still gets one empty piece.
  for (size_t k = 0; k <= cuts.size(); ++k) {
    const size_t end = k < cuts.size() ? cuts[k] : stream.size();
    // With a copy that ends where the piece ends, a parser that reads ahead leaves the buffer
    // instead of quietly finding the next bytes.
    const std::vector<uint8_t> piece(stream.begin() + start, stream.begin() + end);
    size_t used = 99;
    if (parser.Next(piece.data(), 0, &used) != ServerStreamParser::Event::kNeedMore || used != 0) {
      events.push_back("an empty piece completed something");
    }
    size_t offset = 0;
    while (offset < piece.size()) {
      used = 99;
      const auto event = parser.Next(piece.data() + offset, piece.size() - offset, &used);
      // Checked before `offset` moves, as piece.size() - offset would wrap around once offset had
      // passed the end.
      if (used > piece.size() - offset) {
        events.push_back("used past the piece");
        return events;
      }
      offset += used;
      if (event == ServerStreamParser::Event::kNeedMore) {
        // A parser that wants more must have taken in all it was given; bytes left over here would
        // be lost, since the next piece starts behind them.
        if (offset != piece.size()) events.push_back("need more before the end of the piece");
        break;
      }
      if (used == 0) {
        events.push_back("an event without a byte");
        return events;
      }
      // start + offset turns the place in the piece into a place in the whole stream, which makes
      // the texts equal for every way of cutting.
      events.push_back(Describe(parser, event, start + offset));
    }
    start = end;
  }
  return events;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::vector<uint8_t> OfferBytes(const VersionOffer& offer) {
  auto bytes = EncodeVersionOffer(offer);
  return {bytes.begin(), bytes.end()};
}

std::vector<uint8_t> Cut(std::vector<uint8_t> stream, size_t length) {
  stream.resize(length);
  return stream;
}

TEST(Wire, ClientSplitsTheServerStreamWhateverThePieces) {
  // Every field has distinct bytes, so that a field read in the wrong order or byte order shows.
  const std::vector<uint8_t> offer = OfferBytes({0x04030201, 0x08070605, 0x0C0B0A09, 0x100F0E0D});
  const std::string offerText = "offer 4030201.8070605.c0b0a09 size 100f0e0d";
  // The payload starts like an offer, which must not be read as one.
  const std::vector<uint8_t> notice = EncodeCloseNotice({0x09, 0x20, 1, 2, 3});
  const std::vector<uint8_t> emptyNotice = EncodeCloseNotice({});
  // A heartbeat echoed, the offer and notice types with their bytes swapped, and the extremes.
  const std::vector<uint8_t> words = {0x04, 0x10, 0x20, 0x09, 0x20, 0x10, 0x00, 0x00, 0xFF, 0xFF};
  // The client side reports an unknown type as a word of two bytes and goes on, where
  // ClientStreamParser turns invalid.
  const std::vector<std::string> wordTexts = {"word 1004 @2", "word 0920 @4", "word 1020 @6", "word 0000 @8",
                                              "word ffff @10"};
  auto after = [](std::vector<std::string> events, std::vector<std::string> more) {
    events.insert(events.end(), more.begin(), more.end());
    return events;
  };

  // The number after @ is where the message ends: five words take 10 bytes and an offer 18, so an
  // offer after them ends at 28. A message cut off by the end of the stream gives no event.
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    std::vector<std::string> events;
  } cases[] = {
      {"an offer alone", offer, {offerText + " @18"}},
      {"bare words then an offer", Join({words, offer}), after(wordTexts, {offerText + " @28"})},
      {"a notice then an offer", Join({notice, offer}), {"notice 5 @9", offerText + " @27"}},
      {"an empty notice, a word, an offer",
       Join({emptyNotice, {0x34, 0x12}, offer}),
       {"notice 0 @4", "word 1234 @6", offerText + " @24"}},
      {"an offer, then more messages",
       Join({offer, emptyNotice, offer}),
       {offerText + " @18", "notice 0 @22", offerText + " @40"}},
      {"nothing", {}, {}},
      {"cut inside a type word", Join({words, {0x09}}), wordTexts},
      {"cut after an offer's type", Cut(offer, 2), {}},
      {"cut inside an offer's major", Cut(offer, 4), {}},
      {"cut inside an offer's minor", Cut(offer, 9), {}},
      {"cut inside an offer's build", Cut(offer, 13), {}},
      {"cut inside an offer's size", Cut(offer, 17), {}},
      {"cut after a notice's type", Join({{0x01, 0x00}, Cut(notice, 2)}), {"word 0001 @2"}},
      {"cut inside a notice's length", Cut(notice, 3), {}},
      {"cut inside a notice's payload", Cut(notice, 8), {}},
      {"cut after an offer", Join({offer, Cut(offer, 10)}), {offerText + " @18"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n = c.stream.size();
    EXPECT_EQ(ParseServerStream(c.stream, {}), c.events);
    std::vector<size_t> everyByte;
    for (size_t at = 1; at < n; ++at) everyByte.push_back(at);
    EXPECT_EQ(ParseServerStream(c.stream, everyByte), c.events) << "byte by byte";
    // Tries one and two cuts at all places: the longest stream, 40 bytes, gives 39 single cuts and
    // 741 pairs. The cuts stay inside the stream and ascend, as ParseServerStream requires.
    for (size_t first = 1; first < n; ++first) {
      EXPECT_EQ(ParseServerStream(c.stream, {first}), c.events) << "split at " << first;
      for (size_t second = first + 1; second < n; ++second) {
        EXPECT_EQ(ParseServerStream(c.stream, {first, second}), c.events)
            << "split at " << first << " and " << second;
      }
    }
  }
}

TEST(Wire, ALongCloseNoticeIsSkippedNotKept) {
  using Event = ServerStreamParser::Event;
  // The notice has 4 + 65535 bytes and ends at 65539, the 18-byte offer at 65557. Payload bytes
  // read as types would add word events such as 0909.
  const std::vector<uint8_t> stream =
      Join({EncodeCloseNotice(std::vector<uint8_t>(65535, 0x09)), OfferBytes({2, 6, 3, 1000})});
  const std::vector<std::string> expected = {"notice 65535 @65539", "offer 2.6.3 size 3e8 @65557"};
  EXPECT_EQ(ParseServerStream(stream, {}), expected);
  std::vector<size_t> everyByte;
  for (size_t at = 1; at < stream.size(); ++at) everyByte.push_back(at);
  EXPECT_EQ(ParseServerStream(stream, everyByte), expected);
  // Cuts inside the type, inside the length, before and after the first payload byte, midway,
  // around the end of the notice and inside the offer's type.
  for (size_t at : {1, 3, 4, 5, 32768, 65538, 65539, 65540}) {
    EXPECT_EQ(ParseServerStream(stream, {at}), expected) << at;
  }

  // The whole notice goes in one call, and the parser holds no room for its payload.
  ServerStreamParser parser;
  size_t used = 0;
  EXPECT_EQ(parser.Next(stream.data(), stream.size(), &used), Event::kCloseNotice);
  EXPECT_EQ(used, 65539u);
  EXPECT_LE(sizeof(ServerStreamParser), 64u);
}

}  // namespace
}  // namespace qx
