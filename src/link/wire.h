// The update-server protocol's messages. Every message starts with a little-endian 16-bit type;
// each type has its own fixed body and a type the reader does not know has none.
//
//   client -> server   Hello       0x2009 + the 164-byte machine profile       (166 bytes)
//                      Heartbeat   0x1004                                       (2 bytes)
//   server -> client   VersionOffer 0x2009 + u32 major, minor, build, size      (18 bytes)
//                                   (size in thousandths of a mebibyte)
//                      CloseNotice 0x2010 + u16 N + N bytes not interpreted    (4 + N bytes)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "link/profile_record.h"

namespace qx {

constexpr uint16_t kHelloType = 0x2009;
constexpr uint16_t kHeartbeatType = 0x1004;
constexpr uint16_t kVersionOfferType = 0x2009;
constexpr uint16_t kCloseNoticeType = 0x2010;

constexpr size_t kTypeSize = 2;
constexpr size_t kHelloSize = kTypeSize + kMachineProfileSize;
constexpr size_t kVersionOfferSize = 18;

struct VersionOffer {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
  uint32_t size = 0;  // thousandths of a mebibyte
};

std::array<uint8_t, kTypeSize> EncodeType(uint16_t type);

std::array<uint8_t, kHelloSize> EncodeHello(const MachineProfile& profile);
std::array<uint8_t, kTypeSize> EncodeHeartbeat();
std::array<uint8_t, kVersionOfferSize> EncodeVersionOffer(const VersionOffer& offer);
// The body after the type word (16 bytes).
VersionOffer DecodeVersionOfferBody(const uint8_t* body);
std::vector<uint8_t> EncodeCloseNotice(const std::vector<uint8_t>& payload);

// Package size in thousandths of a mebibyte, rounded up; saturates at the largest u32.
uint32_t PackageSizeField(uint64_t bytes);

// Splits the client's byte stream into its messages (the server side). Bytes may arrive in any
// pieces; a type that is neither Hello nor Heartbeat makes the stream invalid for good.
class ClientStreamParser {
 public:
  enum class Event { kNeedMore, kHello, kHeartbeat, kInvalid };

  // Consumes bytes from `data` up to the end of the next complete message (or all of them)
  // and says what was completed; `*used` is the number of bytes consumed.
  Event Next(const uint8_t* data, size_t length, size_t* used);

  // The profile of the Hello just completed (after kHello, until the next call); the buffer
  // exists only while a Hello is being read, so an idle connection costs a few bytes.
  const uint8_t* profile() const { return profile_ ? profile_->data() : nullptr; }

 private:
  std::unique_ptr<std::array<uint8_t, kMachineProfileSize>> profile_;
  uint8_t profile_have_ = 0;
  uint8_t type_low_ = 0;
  bool type_half_ = false;
  bool invalid_ = false;
};

// Splits the server's byte stream into its messages (the client side). Bytes may arrive in any
// pieces; a type that is neither VersionOffer nor CloseNotice is a bare word with no body. The
// parser keeps a few bytes whatever the messages: a CloseNotice's payload is skipped, not kept.
// It goes on with the next message after any event; the receiver stops at the first offer or
// notice.
class ServerStreamParser {
 public:
  enum class Event { kNeedMore, kVersionOffer, kCloseNotice, kOtherWord };

  // Consumes bytes from `data` up to the end of the next complete message (or all of them)
  // and says what was completed; `*used` is the number of bytes consumed.
  Event Next(const uint8_t* data, size_t length, size_t* used);

  // The offer just completed (after kVersionOffer, until the next call).
  const VersionOffer& offer() const { return offer_; }
  // The payload length of the notice just completed (after kCloseNotice, until the next call).
  uint16_t noticeLength() const { return notice_length_; }
  // The type of the bare word just dropped (after kOtherWord, until the next call).
  uint16_t otherType() const { return type_; }

 private:
  enum class Stage : uint8_t { kType, kOfferBody, kNoticeLength, kNoticePayload };

  VersionOffer offer_;
  // The type word, notice length or offer body read so far.
  std::array<uint8_t, kVersionOfferSize - kTypeSize> field_{};
  uint8_t field_have_ = 0;
  Stage stage_ = Stage::kType;
  uint16_t type_ = 0;
  uint16_t notice_length_ = 0;
  uint16_t payload_left_ = 0;
};

}  // namespace qx
