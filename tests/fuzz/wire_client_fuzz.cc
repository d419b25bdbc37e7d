// The client's incremental parser of the server stream on arbitrary bytes cut into arbitrary
// pieces: the messages it finds must not depend on how the stream was cut, they must follow
// one another from the stream's start and encode back to its bytes, and what is left after the
// last one must be a message cut short. Every offer goes through the version decision against a
// recorded version and language taken from the input; the texts must fit the run state's fields.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "link/version_decision.h"
#include "link/wire.h"
#include "platform/coding.h"
#include "state/run_state.h"

using qx::fuzz::Require;
using Event = qx::ServerStreamParser::Event;

namespace {

struct Message {
  Event event;
  qx::VersionOffer offer;  // kVersionOffer
  uint16_t value = 0;      // the payload length of kCloseNotice, the type of kOtherWord
  size_t end = 0;          // the stream offset where the message ended
  bool operator==(const Message& other) const {
    return event == other.event && offer.major == other.offer.major && offer.minor == other.offer.minor &&
           offer.build == other.offer.build && offer.size == other.offer.size && value == other.value &&
           end == other.end;
  }
};

// Feeds `stream` in pieces whose sizes come from `cuts` (cycled). A cut of 0 feeds an empty
// piece, which must complete nothing, and then one byte.
std::vector<Message> Parse(const std::vector<uint8_t>& stream, const std::vector<uint8_t>& cuts) {
  qx::ServerStreamParser parser;
  std::vector<Message> messages;
  size_t at = 0;
  for (size_t piece = 0; at < stream.size(); ++piece) {
    size_t want = cuts.empty() ? stream.size() : cuts[piece % cuts.size()];
    if (want == 0) {
      const uint8_t none = 0;
      size_t used = 99999;
      Require(parser.Next(&none, 0, &used) == Event::kNeedMore && used == 0);
      want = 1;
    }
    const size_t length = std::min(want, stream.size() - at);
    // Each piece in a buffer of its own size, so that a read past it is caught.
    const std::vector<uint8_t> chunk(stream.begin() + at, stream.begin() + at + length);
    size_t offset = 0;
    do {
      size_t used = 99999;
      const Event event = parser.Next(chunk.data() + offset, chunk.size() - offset, &used);
      Require(used <= chunk.size() - offset);
      offset += used;
      if (event == Event::kNeedMore) {
        Require(offset == chunk.size());
        break;
      }
      Require(used > 0);
      Message message{event, {}, 0, at + offset};
      if (event == Event::kVersionOffer) message.offer = parser.offer();
      if (event == Event::kCloseNotice) message.value = parser.noticeLength();
      if (event == Event::kOtherWord) message.value = parser.otherType();
      messages.push_back(message);
    } while (offset < chunk.size());
    at += length;
  }
  return messages;
}

size_t MessageSize(const Message& message) {
  switch (message.event) {
    case Event::kVersionOffer:
      return qx::kVersionOfferSize;
    case Event::kCloseNotice:
      return 4u + message.value;
    case Event::kOtherWord:
    case Event::kNeedMore:
      break;
  }
  return qx::kTypeSize;
}

// The messages cover the stream from its start, each one exactly the bytes its encoding gives.
void CheckAgainstStream(const std::vector<uint8_t>& stream, const std::vector<Message>& messages) {
  size_t start = 0;
  for (const Message& message : messages) {
    const size_t size = MessageSize(message);
    Require(message.end <= stream.size() && message.end - start == size);
    const uint8_t* bytes = stream.data() + start;
    if (message.event == Event::kVersionOffer) {
      const auto encoded = qx::EncodeVersionOffer(message.offer);
      Require(std::equal(encoded.begin(), encoded.end(), bytes));
    } else if (message.event == Event::kCloseNotice) {
      const auto encoded = qx::EncodeCloseNotice(std::vector<uint8_t>(bytes + 4, bytes + size));
      Require(encoded.size() == size && std::equal(encoded.begin(), encoded.end(), bytes));
    } else {
      Require(message.value != qx::kVersionOfferType && message.value != qx::kCloseNoticeType);
      const auto encoded = qx::EncodeType(message.value);
      Require(std::equal(encoded.begin(), encoded.end(), bytes));
    }
    start = message.end;
  }
  const size_t rest = stream.size() - start;
  if (rest < qx::kTypeSize) return;
  const uint16_t type = qx::DecodeFixed16(stream.data() + start);
  if (type == qx::kVersionOfferType) {
    Require(rest < qx::kVersionOfferSize);
  } else {
    Require(type == qx::kCloseNoticeType);
    Require(rest < 4 || rest < 4u + qx::DecodeFixed16(stream.data() + start + 2));
  }
}

void CheckDecision(const qx::VersionOffer& offer, const qx::Version& recorded, int32_t language) {
  const qx::OfferVerdict decision = qx::DecideOnOffer(offer, recorded, language);
  Require(decision.statusLine.size() < qx::kStatusLineSize);
  Require(decision.packageKey.size() <= sizeof "qx/4294967295/4294967295.4294967295.BIN" - 1);
  Require(decision.update ==
          (qx::CombinedVersion(offer.major, offer.minor, offer.build) >
           qx::CombinedVersion(static_cast<uint32_t>(recorded.major), static_cast<uint32_t>(recorded.minor),
                               static_cast<uint32_t>(recorded.build))));
  Require(decision.update != decision.packageKey.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qx::fuzz::InputReader input(data, size);
  const size_t cutCount = input.Byte() % 8;
  std::vector<uint8_t> cuts;
  for (size_t k = 0; k < cutCount; ++k) cuts.push_back(input.Byte());
  qx::Version recorded;
  recorded.major = input.U32();
  recorded.minor = input.U32();
  recorded.build = input.U32();
  const int32_t language = (input.Byte() & 1) ? 2052 : static_cast<int32_t>(input.U32());
  const std::vector<uint8_t> stream(input.rest(), input.rest() + input.restSize());

  const std::vector<Message> whole = Parse(stream, {});
  Require(Parse(stream, cuts) == whole);
  CheckAgainstStream(stream, whole);
  for (const Message& message : whole) {
    if (message.event == Event::kVersionOffer) CheckDecision(message.offer, recorded, language);
  }
  qx::ExpectedPackageBytes(static_cast<uint32_t>(size));
  return 0;
}
