#include "link/wire.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace qx {
namespace {

void PutU32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

std::array<uint8_t, 2> EncodeType(uint16_t type) {
  return {static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8)};
}

uint16_t DecodeU16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }

uint32_t DecodeU32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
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
  auto type = EncodeType(kVersionOfferType);
  out[0] = type[0];
  out[1] = type[1];
  PutU32(&out[2], offer.major);
  PutU32(&out[6], offer.minor);
  PutU32(&out[10], offer.build);
  PutU32(&out[14], offer.size);
  return out;
}

VersionOffer DecodeVersionOfferBody(const uint8_t* body) {
  return {DecodeU32(body), DecodeU32(body + 4), DecodeU32(body + 8), DecodeU32(body + 12)};
}

std::vector<uint8_t> EncodeCloseNotice(const std::vector<uint8_t>& payload) {
  const size_t length = std::min<size_t>(payload.size(), 0xFFFF);
  std::vector<uint8_t> out(4 + length);
  out[0] = static_cast<uint8_t>(kCloseNoticeType);
  out[1] = static_cast<uint8_t>(kCloseNoticeType >> 8);
  out[2] = static_cast<uint8_t>(length);
  out[3] = static_cast<uint8_t>(length >> 8);
  if (length != 0) std::memcpy(out.data() + 4, payload.data(), length);
  return out;
}

uint32_t PackageSizeField(uint64_t bytes) {
  constexpr uint64_t kMebibyte = 1024 * 1024;
  constexpr uint64_t kLimit = std::numeric_limits<uint32_t>::max();
  if (bytes > kLimit * kMebibyte / 1000) return static_cast<uint32_t>(kLimit);
  uint64_t thousandths = (bytes * 1000 + kMebibyte - 1) / kMebibyte;
  return static_cast<uint32_t>(std::min(thousandths, kLimit));
}

ClientStreamParser::Event ClientStreamParser::Next(const uint8_t* data, size_t length, size_t* used) {
  *used = 0;
  if (invalid_) return Event::kInvalid;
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
    if (!type_half_) {
      type_low_ = byte;
      type_half_ = true;
      continue;
    }
    type_half_ = false;
    uint16_t type = static_cast<uint16_t>(type_low_ | byte << 8);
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
      const size_t take = std::min<size_t>(length - *used, payload_left_);
      payload_left_ = static_cast<uint16_t>(payload_left_ - take);
      *used += take;
      if (payload_left_ != 0) break;
      stage_ = Stage::kType;
      return Event::kCloseNotice;
    }
    const size_t want = stage_ == Stage::kOfferBody ? field_.size() : 2;
    const size_t take = std::min(length - *used, want - field_have_);
    std::memcpy(field_.data() + field_have_, data + *used, take);
    field_have_ = static_cast<uint8_t>(field_have_ + take);
    *used += take;
    if (field_have_ < want) break;
    field_have_ = 0;
    if (stage_ == Stage::kOfferBody) {
      offer_ = DecodeVersionOfferBody(field_.data());
      stage_ = Stage::kType;
      return Event::kVersionOffer;
    }
    if (stage_ == Stage::kNoticeLength) {
      notice_length_ = DecodeU16(field_.data());
      payload_left_ = notice_length_;
      if (notice_length_ == 0) {
        stage_ = Stage::kType;
        return Event::kCloseNotice;
      }
      stage_ = Stage::kNoticePayload;
      continue;
    }
    type_ = DecodeU16(field_.data());
    if (type_ == kVersionOfferType) {
      stage_ = Stage::kOfferBody;
    } else if (type_ == kCloseNoticeType) {
      stage_ = Stage::kNoticeLength;
    } else {
      return Event::kOtherWord;
    }
  }
  return Event::kNeedMore;
}

}  // namespace qx
