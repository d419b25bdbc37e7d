// UTF-8 to the system's ANSI code page through UTF-16.
#include <windows.h>

#include "platform/charset.h"

namespace qx::platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at `text[*pos]` and advances past it. Malformed input gives
// U+FFFD for each maximal part of a sequence that could have begun a character, so one bad
// byte never swallows good ones after it.
char32_t NextCodePoint(std::string_view text, size_t* pos) {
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
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    ++*pos;
    return kReplacement;
  }
  for (size_t i = 1; i < length; ++i) {
    const bool in_text = *pos + i < text.size();
    const unsigned char next = in_text ? byte(*pos + i) : 0;
    const bool fits = i == 1 ? (next >= low && next <= high) : (next & 0xC0) == 0x80;
    if (!in_text || !fits) {
      *pos += i;
      return kReplacement;
    }
    value = (value << 6) | (next & 0x3F);
  }
  *pos += length;
  return value;
}

}  // namespace

std::string Utf8ToAnsi(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  size_t pos = 0;
  while (pos < utf8.size()) {
    const char32_t code = NextCodePoint(utf8, &pos);
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
      continue;
    }
    wchar_t wide[2];
    int wide_length = 1;
    if (code >= 0x10000) {
      wide[0] = static_cast<wchar_t>(0xD800 + ((code - 0x10000) >> 10));
      wide[1] = static_cast<wchar_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
      wide_length = 2;
    } else {
      wide[0] = static_cast<wchar_t>(code);
    }
    // No best-fit mapping: a character the code page lacks is '?', not a look-alike.
    char bytes[8];
    BOOL defaulted = FALSE;
    const int written = code == kReplacement
                            ? 0
                            : WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, wide_length, bytes,
                                                  sizeof bytes, nullptr, &defaulted);
    if (written <= 0 || defaulted) {
      out.push_back('?');
    } else {
      out.append(bytes, static_cast<size_t>(written));
    }
  }
  return out;
}

}  // namespace qx::platform
