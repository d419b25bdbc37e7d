/*
 * Builds the JSON line of one Hello from the decoded profile and the raw bytes it came from.
 * ProfileJsonLine formats numbers into fixed buffers and passes the peer, the release and the
 * profile's text fields through JsonString, since a quote or line feed in them would otherwise
 * break the line.
 */
#include "profile_json.h"

#include <cstdio>
#include <ctime>

#include "link/machine_profile.h"

namespace qx::server {

std::string JsonString(const char* text) {
  std::string out = "\"";
  for (const char* p = text; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c > 0x7E) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string ProfileJsonLine(const std::string& peer, int64_t unix_seconds, const uint8_t* bytes,
                            const std::string& release) {
  MachineProfile p = DecodeMachineProfile(bytes);
  std::time_t when = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  gmtime_r(&when, &utc);
  char time_text[32];
  std::strftime(time_text, sizeof time_text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string hex;
  hex.reserve(2 * kMachineProfileSize);
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < kMachineProfileSize; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0xF];
  }
  char numbers[256];
  // Five 32-bit values at their longest make 130 characters, so nothing is cut; added fields must
  // still fit the 256.
  std::snprintf(numbers, sizeof numbers,
                "\"procIdCount\":%u,\"processorCount\":%u,\"cpuClockMHz\":%u,\"physicalMemoryMB\":%u,"
                "\"reserved\":%u,",
                p.procIdCount, p.processorCount, p.cpuClockMHz, p.physicalMemoryMB, p.reserved);
  char small[128];
  std::snprintf(small, sizeof small, "\"fixedByte\":%u,\"osMajor\":%u,\"osMinor\":%u,\"languageId\":%u,",
                unsigned{p.fixedByte}, unsigned{p.osMajor}, unsigned{p.osMinor}, unsigned{p.languageId});
  // The two number buffers end in their own commas, so none is added after them. An empty release
  // gives "offered":false and "release":"".
  return "{\"peer\":" + JsonString(peer.c_str()) + ",\"received\":\"" + time_text + "\"," + numbers +
         "\"publicAddress\":" + JsonString(p.publicAddress) + "," + small + "\"tag\":" + JsonString(p.tag) +
         ",\"profile\":\"" + hex + "\",\"offered\":" + (release.empty() ? "false" : "true") +
         ",\"release\":" + JsonString(release.c_str()) + "}";
}

}  // namespace qx::server
