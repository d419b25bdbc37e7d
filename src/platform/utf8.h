// UTF-8 decoding shared by the character-set services of both systems.
#pragma once

#include <cstddef>
#include <string_view>

namespace qx::platform {

constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes one UTF-8 sequence at `text[*pos]` and advances past it. Malformed input gives
// U+FFFD for each maximal part of a sequence that could have begun a character (the usual
// substitution practice), so one bad byte never swallows good ones after it.
char32_t NextUtf8CodePoint(std::string_view text, size_t* pos);

}  // namespace qx::platform
