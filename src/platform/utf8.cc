/*
 * Decodes by the lead byte, which sets the sequence length, the top payload bits and the second
 * byte's range; each later byte adds six bits.
 */
#include "platform/utf8.h"

namespace qx::platform {

// `*pos` must be below `text.size()`, since the lead byte is read unchecked.
char32_t NextUtf8CodePoint(std::string_view text, size_t* pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(*pos);
  if (lead < 0x80) {
    ++*pos;
    return lead;
  }
  size_t length;
  char32_t value;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F;
    // The narrowed ranges refuse overlong forms, surrogates (ED A0 would begin U+D800) and values
    // above U+10FFFF.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    ++*pos;
    return kReplacementCharacter;
  }
  for (size_t i = 1; i < length; ++i) {
    const bool in_text = *pos + i < text.size();
    const unsigned char next = in_text ? byte(*pos + i) : 0;
    const bool fits = i == 1 ? (next >= low && next <= high) : (next & 0xC0) == 0x80;
    // The byte that does not fit stays for the next call: E2 82 41 advances by 2, so 41 still
    // decodes as 'A'.
    if (!in_text || !fits) {
      *pos += i;
      return kReplacementCharacter;
    }
    value = (value << 6) | (next & 0x3F);
  }
  *pos += length;
  return value;
}

}  // namespace qx::platform
