/*
 * Builds the protocol's messages and cuts received byte streams back into them. The encoders
 * return complete messages, type word first. The two parsers, one per direction, keep their state
 * between calls, so a message may be split at any byte. The caller repeats Next on what `used`
 * left over. Hello and VersionOffer share a type value, so only the direction tells them apart,
 * and each stream needs its own parser.
 */
#include "link/wire.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/coding.h"

namespace qx {

std::array<uint8_t, kTypeSize> EncodeType(uint16_t type) {
  // Can stay uninitialised, as EncodeFixed16 fills both bytes.
  std::array<uint8_t, kTypeSize> out;
  EncodeFixed16(out.data(), type);
  return out;
}

std::array<uint8_t, kHelloSize> EncodeHello(const MachineProfile& profile) {
  std::array<uint8_t, kHelloSize> out{};
  auto type = EncodeType(kHelloType);
  EncodedProfile body = EncodeMachineProfile(profile);
  std::copy(type.begin(), type.end(), out.begin());
  std::copy(body.begin(), body.end(), out.begin() + kTypeSize);
  return out;
}

std::array<uint8_t, kTypeSize> EncodeHeartbeat() { return EncodeType(kHeartbeatType); }

std::array<uint8_t, kVersionOfferSize> EncodeVersionOffer(const VersionOffer& offer) {
  std::array<uint8_t, kVersionOfferSize> out{};
  EncodeFixed16(&out[0], kVersionOfferType);
  EncodeFixed32(&out[2], offer.major);
  EncodeFixed32(&out[6], offer.minor);
  EncodeFixed32(&out[10], offer.build);
  EncodeFixed32(&out[14], offer.size);
  return out;
}

VersionOffer DecodeVersionOfferBody(const uint8_t* body) {
  // Offsets are 2 less than in EncodeVersionOffer because the type word is already gone.
  return {DecodeFixed32(body), DecodeFixed32(body + 4), DecodeFixed32(body + 8), DecodeFixed32(body + 12)};
}

std::vector<uint8_t> EncodeCloseNotice(const std::vector<uint8_t>& payload) {
  // The length field has 16 bits, so a longer payload is cut to 65535 bytes.
  const size_t length = std::min<size_t>(payload.size(), 0xFFFF);
  std::vector<uint8_t> out(4 + length);
  EncodeFixed16(&out[0], kCloseNoticeType);
  EncodeFixed16(&out[2], static_cast<uint16_t>(length));
  // An empty vector may return a null pointer, which memcpy must not be given.
  if (length != 0) std::memcpy(out.data() + 4, payload.data(), length);
  return out;
}

uint32_t PackageSizeField(uint64_t bytes) {
  constexpr uint64_t kMebibyte = 1024 * 1024;
  constexpr uint64_t kLimit = std::numeric_limits<uint32_t>::max();
  // Checked first, so that the multiplication by 1000 below cannot overflow.
  if (bytes > kLimit * kMebibyte / 1000) return static_cast<uint32_t>(kLimit);
  // Adding the divisor less one rounds up: 1048577 bytes give 1001, and a single byte gives 1.
  uint64_t thousandths = (bytes * 1000 + kMebibyte - 1) / kMebibyte;
  return static_cast<uint32_t>(std::min(thousandths, kLimit));
}

ClientStreamParser::Event ClientStreamParser::Next(const uint8_t* data, size_t length, size_t* used) {
  *used = 0;
  // Consumes nothing, so `used` stays 0; a caller looping on it must stop at kInvalid.
  if (invalid_) return Event::kInvalid;
  // The finished profile is freed only now, which keeps profile() readable between the two calls.
  if (profile_ && profile_have_ == kMachineProfileSize) profile_.reset();
  while (*used < length) {
    if (profile_) {
      size_t take = std::min<size_t>(length - *used, kMachineProfileSize - profile_have_);
      std::memcpy(profile_->data() + profile_have_, data + *used, take);
      profile_have_ = static_cast<uint8_t>(profile_have_ + take);
      *used += take;
      if (profile_have_ == kMachineProfileSize) return Event::kHello;
      continue;
    }
    uint8_t byte = data[(*used)++];
    // A type word may be split between calls, so its first byte waits in type_low_.
    if (!type_half_) {
      type_low_ = byte;
      type_half_ = true;
      continue;
    }
    type_half_ = false;
    const uint8_t type_bytes[kTypeSize] = {type_low_, byte};
    const uint16_t type = DecodeFixed16(type_bytes);
    if (type == kHeartbeatType) return Event::kHeartbeat;
    if (type == kHelloType) {
      profile_ = std::make_unique<std::array<uint8_t, kMachineProfileSize>>();
      profile_have_ = 0;
      continue;
    }
    invalid_ = true;
    return Event::kInvalid;
  }
  return Event::kNeedMore;
}

ServerStreamParser::Event ServerStreamParser::Next(const uint8_t* data, size_t length, size_t* used) {
  *used = 0;
  while (*used < length) {
    if (stage_ == Stage::kNoticePayload) {
      // Payload bytes are only counted down, never copied.
      const size_t take = std::min<size_t>(length - *used, payload_left_);
      payload_left_ = static_cast<uint16_t>(payload_left_ - take);
      *used += take;
      if (payload_left_ != 0) break;
      stage_ = Stage::kType;
      return Event::kCloseNotice;
    }
    // An offer arriving as 1, 10 and 7 bytes: the second piece completes the type and puts 9 bytes
    // in field_, the third brings the 16 that are wanted.
    const size_t want = stage_ == Stage::kOfferBody ? field_.size() : 2;
    const size_t take = std::min(length - *used, want - field_have_);
    std::memcpy(field_.data() + field_have_, data + *used, take);
    field_have_ = static_cast<uint8_t>(field_have_ + take);
    *used += take;
    if (field_have_ < want) break;
    // Resets only the count; the bytes in field_ are still decoded below.
    field_have_ = 0;
    if (stage_ == Stage::kOfferBody) {
      offer_ = DecodeVersionOfferBody(field_.data());
      stage_ = Stage::kType;
      return Event::kVersionOffer;
    }
    if (stage_ == Stage::kNoticeLength) {
      notice_length_ = DecodeFixed16(field_.data());
      payload_left_ = notice_length_;
      // An empty notice is reported at once, since the payload stage would wait for another byte
      // first.
      if (notice_length_ == 0) {
        stage_ = Stage::kType;
        return Event::kCloseNotice;
      }
      stage_ = Stage::kNoticePayload;
      continue;
    }
    type_ = DecodeFixed16(field_.data());
    if (type_ == kVersionOfferType) {
      stage_ = Stage::kOfferBody;
    } else if (type_ == kCloseNoticeType) {
      stage_ = Stage::kNoticeLength;
    } else {
      // The stage remains kType, so the next two bytes are read as a new type.
      return Event::kOtherWord;
    }
  }
  return Event::kNeedMore;
}

}  // namespace qx
