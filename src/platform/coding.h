// Fixed-width little-endian integers in byte buffers: every file and wire format of the updater
// stores its integers this way. Encode/Decode work at a position the caller has sized; Put
// appends to a vector. Byte by byte, so neither the host's byte order nor alignment matters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qx {

inline void EncodeFixed16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
}

inline void EncodeFixed32(uint8_t* out, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void EncodeFixed64(uint8_t* out, uint64_t value) {
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint16_t DecodeFixed16(const uint8_t* in) { return static_cast<uint16_t>(in[0] | in[1] << 8); }

inline uint32_t DecodeFixed32(const uint8_t* in) {
  return uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
}

inline uint64_t DecodeFixed64(const uint8_t* in) {
  return uint64_t{DecodeFixed32(in)} | uint64_t{DecodeFixed32(in + 4)} << 32;
}

inline void PutFixed16(std::vector<uint8_t>* out, uint16_t value) {
  uint8_t bytes[2];
  EncodeFixed16(bytes, value);
  out->insert(out->end(), bytes, bytes + sizeof bytes);
}

inline void PutFixed32(std::vector<uint8_t>* out, uint32_t value) {
  uint8_t bytes[4];
  EncodeFixed32(bytes, value);
  out->insert(out->end(), bytes, bytes + sizeof bytes);
}

inline void PutFixed64(std::vector<uint8_t>* out, uint64_t value) {
  uint8_t bytes[8];
  EncodeFixed64(bytes, value);
  out->insert(out->end(), bytes, bytes + sizeof bytes);
}

}  // namespace qx
