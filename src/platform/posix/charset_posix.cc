/*
 * Converts UTF-8 to the multibyte encoding of the current C locale, one code point at a time, so
 * the result follows the process's locale.
 */
#include <climits>
#include <cwchar>

#include "platform/charset.h"
#include "platform/utf8.h"

namespace qx::platform {

std::string Utf8ToAnsi(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::mbstate_t state{};
  char bytes[MB_LEN_MAX];
  size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t code = NextUtf8CodePoint(utf8, &pos);
    size_t written = std::wcrtomb(bytes, static_cast<wchar_t>(code), &state);
    if (written == static_cast<size_t>(-1)) {
      // A failed conversion leaves the state unspecified; it starts afresh before the next
      // character.
      state = std::mbstate_t{};
      out.push_back('?');
    } else {
      out.append(bytes, written);
    }
  }
  return out;
}

}  // namespace qx::platform
