#include "server_log.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>

#include "platform/civil_date.h"

namespace qx::server {
namespace {

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void WriteLine(std::FILE* stream, const char* format, va_list arguments) {
  char text[2048];
  std::vsnprintf(text, sizeof text, format, arguments);
  const std::string line = UtcStamp(NowMillis()) + " " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace

std::string UtcStamp(int64_t unix_millis) {
  const int64_t seconds = unix_millis >= 0 ? unix_millis / 1000 : (unix_millis - 999) / 1000;
  const int64_t millis = unix_millis - seconds * 1000;
  const int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  const int64_t of_day = seconds - days * 86400;
  int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  platform::CivilFromDays(days, &year, &month, &day);
  char text[128];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ",
                static_cast<long long>(year), month, day, static_cast<long long>(of_day / 3600),
                static_cast<long long>(of_day / 60 % 60), static_cast<long long>(of_day % 60),
                static_cast<long long>(millis));
  return text;
}

void LogInfo(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  WriteLine(stdout, format, arguments);
  va_end(arguments);
}

void LogError(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  WriteLine(stderr, format, arguments);
  va_end(arguments);
}

}  // namespace qx::server
