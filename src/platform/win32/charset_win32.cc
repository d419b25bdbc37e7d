// UTF-8 to the system's ANSI code page through UTF-16.
#include <windows.h>

#include "platform/charset.h"
#include "platform/utf8.h"

namespace qx::platform {

std::string Utf8ToAnsi(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  size_t pos = 0;
  while (pos < utf8.size()) {
    const char32_t code = NextUtf8CodePoint(utf8, &pos);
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
    const int written = code == kReplacementCharacter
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
