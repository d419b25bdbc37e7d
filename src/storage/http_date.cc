#include "storage/http_date.h"

#include <cstdio>

#include "platform/civil_date.h"

namespace qx {
namespace {

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

int64_t HttpDateWeekday(int64_t days) { return ((days % 7) + 7) % 7; }

std::string FormatHttpDate(int64_t unixSeconds) {
  const int64_t days = FloorDiv(unixSeconds, 86400);
  const int64_t seconds = unixSeconds - days * 86400;
  int64_t year;
  unsigned month, day;
  platform::CivilFromDays(days, &year, &month, &day);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02u %s %04lld %02d:%02d:%02d GMT",
                kHttpDateWeekdays[HttpDateWeekday(days)], day, kHttpDateMonths[month - 1],
                static_cast<long long>(year), static_cast<int>(seconds / 3600),
                static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
  return text;
}

}  // namespace qx
