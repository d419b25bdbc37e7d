// The client's receive decoding on arbitrary server streams: the stream is walked message by
// message as the receiver reads it (type words, VersionOffer bodies, CloseNotice lengths and
// payloads), and every offer goes through the version decision against a recorded version and
// language taken from the input. The texts must fit the run state's fields.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "link/version_decision.h"
#include "link/wire.h"
#include "run/run_state.h"

using qx::fuzz::Require;

namespace {

void CheckDecision(const qx::VersionOffer& offer, const qx::RecordedVersion& recorded, int32_t language) {
  const qx::VersionDecision decision = qx::DecideOnOffer(offer, recorded, language);
  Require(decision.statusLine.size() < qx::kStatusLineSize);
  Require(decision.packageKey.size() < qx::kPackageKeySize);
  Require(decision.update == (qx::CombinedVersion(offer.major, offer.minor, offer.build) >
                              qx::CombinedVersion(static_cast<uint32_t>(recorded.major),
                                                  static_cast<uint32_t>(recorded.minor),
                                                  static_cast<uint32_t>(recorded.build))));
  Require(decision.update != decision.packageKey.empty());
  // The offer survives its own encoding.
  const auto encoded = qx::EncodeVersionOffer(offer);
  const qx::VersionOffer again = qx::DecodeVersionOfferBody(encoded.data() + qx::kTypeSize);
  Require(again.major == offer.major && again.minor == offer.minor && again.build == offer.build &&
          again.size == offer.size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qx::fuzz::InputReader input(data, size);
  qx::RecordedVersion recorded;
  recorded.major = static_cast<int32_t>(input.U32());
  recorded.minor = static_cast<int32_t>(input.U32());
  recorded.build = static_cast<int32_t>(input.U32());
  const int32_t language = (input.Byte() & 1) ? 2052 : static_cast<int32_t>(input.U32());

  // The stream in a buffer of its own size, so that a read past it is caught.
  const std::vector<uint8_t> stream(input.rest(), input.rest() + input.restSize());
  size_t at = 0;
  auto has = [&](size_t n) { return stream.size() - at >= n; };
  while (has(qx::kTypeSize)) {
    const uint16_t type = qx::DecodeU16(stream.data() + at);
    at += qx::kTypeSize;
    if (type == qx::kVersionOfferType) {
      if (!has(qx::kVersionOfferSize - qx::kTypeSize)) break;
      CheckDecision(qx::DecodeVersionOfferBody(stream.data() + at), recorded, language);
      break;  // one offer per connection
    }
    if (type == qx::kCloseNoticeType) {
      if (!has(2)) break;
      const uint16_t length = qx::DecodeU16(stream.data() + at);
      at += 2;
      if (!has(length)) break;
      const std::vector<uint8_t> payload(stream.begin() + at, stream.begin() + at + length);
      Require(qx::EncodeCloseNotice(payload).size() == 4u + length);
      break;
    }
  }
  qx::ExpectedPackageBytes(static_cast<uint32_t>(size));
  return 0;
}
