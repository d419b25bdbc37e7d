/*
 * Converts bytes to padded base64 text and back, moving three bytes or four characters at a time
 * through a 24-bit group. The encoder looks up six-bit digits in the alphabet; the decoder
 * reverses that and accepts only spellings the encoder itself would produce. No state is kept
 * between calls.
 */
#include "platform/base64.h"

namespace qx {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int DigitValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string EncodeBase64(const uint8_t* data, size_t size) {
  std::string text;
  text.reserve((size + 2) / 3 * 4);
  for (size_t i = 0; i < size; i += 3) {
    // Absent bytes leave zero bits: the single byte 0x4D gives group 0x4D0000, digits 19 and 16,
    // hence TQ==.
    uint32_t group = uint32_t{data[i]} << 16;
    if (i + 1 < size) group |= uint32_t{data[i + 1]} << 8;
    if (i + 2 < size) group |= data[i + 2];
    text += kAlphabet[group >> 18 & 63];
    text += kAlphabet[group >> 12 & 63];
    text += i + 1 < size ? kAlphabet[group >> 6 & 63] : '=';
    text += i + 2 < size ? kAlphabet[group & 63] : '=';
  }
  return text;
}

bool DecodeBase64(std::string_view text, std::vector<uint8_t>* out) {
  // Empty text succeeds with no bytes; after a failure, groups decoded earlier remain here.
  out->clear();
  if (text.size() % 4 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int padding = 0;
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      // A '=' in the third place needs another after it; elsewhere it falls through to DigitValue,
      // gets -1 and fails.
      if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
        ++padding;
        group <<= 6;
        continue;
      }
      int value = DigitValue(c);
      if (value < 0 || padding > 0) return false;
      group = group << 6 | static_cast<uint32_t>(value);
    }
    // Bits below the encoded bytes must be zero, so every byte string has one encoding.
    if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0)) return false;
    out->push_back(static_cast<uint8_t>(group >> 16));
    if (padding < 2) out->push_back(static_cast<uint8_t>(group >> 8));
    if (padding < 1) out->push_back(static_cast<uint8_t>(group));
  }
  return true;
}

}  // namespace qx
