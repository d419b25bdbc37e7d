// One JSON line per Hello: the peer, the time and every field of the machine profile, plus the
// profile's 164 bytes in hexadecimal, then whether the client was offered a release and which.
#pragma once

#include <cstdint>
#include <string>

namespace qx::server {

// `profile` points at the 164 bytes of a Hello's body; `unix_seconds` is the time received;
// `release` is the version the client was offered ("2.6.0"), or "" when it was sent 0.0.0.
std::string ProfileJsonLine(const std::string& peer, int64_t unix_seconds, const uint8_t* profile,
                            const std::string& release);

// A JSON string literal of 8-bit text: quotes, backslashes and control bytes escaped; bytes
// above 0x7F written as \u00XX so the line stays valid UTF-8 whatever the client sent.
std::string JsonString(const char* text);

}  // namespace qx::server
