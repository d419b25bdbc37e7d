// The server's own log: every line on standard output or standard error starts with the UTC time
// it was written ("2027-01-03T14:40:02.123Z "), and a line is written whole by one call, so lines
// of several threads never interleave.
#pragma once

#include <cstdint>
#include <string>

namespace qx::server {

// "2027-01-03T14:40:02.123Z" of milliseconds since the Unix epoch.
std::string UtcStamp(int64_t unix_millis);

// A line on standard output (what the server does) or standard error (what went wrong), in the
// manner of printf; the line feed is added.
void LogInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qx::server
