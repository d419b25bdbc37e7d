/*
 * Converts between Unix seconds and the fixed-width HTTP date text. Both directions go through a
 * day count from 1970-01-01 plus the seconds within that day, and share the name tables and
 * HttpDateWeekday, so the parser accepts what the formatter writes for four-digit years.
 */
#include "storage/http_date.h"

#include <cstdio>

#include "platform/civil_date.h"
#include "platform/decimal.h"

namespace qx {
namespace {

// Rounds down where C++ division rounds towards zero: -1 / 86400 is 0 with remainder -1, so one is
// taken off and the day is -1.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads exactly `count` digits at `*at`.
bool ReadDigits(const std::string& text, size_t* at, size_t count, int* value) {
  if (*at + count > text.size()) return false;
  if (!platform::ParseDecimal(std::string_view(text).substr(*at, count), value)) return false;
  *at += count;
  return true;
}

bool Expect(const std::string& text, size_t* at, const std::string& literal) {
  if (text.compare(*at, literal.size(), literal) != 0) return false;
  *at += literal.size();
  return true;
}

// The index of the three-letter name at `*at` in `names`, or -1.
template <size_t N>
int ReadName(const std::string& text, size_t* at, const char* const (&names)[N]) {
  // The comparison is case-sensitive, and `*at` stays put when no name matches.
  for (size_t i = 0; i < N; ++i) {
    if (text.compare(*at, 3, names[i]) == 0) {
      *at += 3;
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace

// The second % brings negative days into 0..6: for -1 it is (-1 + 7) % 7 = 6, "Wed", the day
// before the epoch's Thursday.
int64_t HttpDateWeekday(int64_t days) { return ((days % 7) + 7) % 7; }

std::string FormatHttpDate(int64_t unixSeconds) {
  const int64_t days = FloorDiv(unixSeconds, 86400);
  // Thanks to the floor this is 0..86399 even before 1970.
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

bool ParseHttpDate(const std::string& text, int64_t* unixSeconds) {
  // The fixed length rules out anything after " GMT".
  if (text.size() != 29) return false;
  size_t at = 0;
  const int weekday = ReadName(text, &at, kHttpDateWeekdays);
  if (weekday < 0) return false;
  int day, year, hour, minute, second;
  if (!Expect(text, &at, ", ") || !ReadDigits(text, &at, 2, &day) || !Expect(text, &at, " ")) return false;
  const int month = ReadName(text, &at, kHttpDateMonths) + 1;
  if (month < 1) return false;
  if (!Expect(text, &at, " ") || !ReadDigits(text, &at, 4, &year) || !Expect(text, &at, " ") ||
      !ReadDigits(text, &at, 2, &hour) || !Expect(text, &at, ":") || !ReadDigits(text, &at, 2, &minute) ||
      !Expect(text, &at, ":") || !ReadDigits(text, &at, 2, &second) || !Expect(text, &at, " GMT")) {
    return false;
  }
  // Second 60 allows for a leap second; it yields the same value as the first second of the next
  // minute.
  if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
  const int64_t days =
      platform::DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Day 31 passes the range test in every month, so the date is converted back and compared: 31
  // April would return as 1 May.
  int64_t check_year;
  unsigned check_month, check_day;
  platform::CivilFromDays(days, &check_year, &check_month, &check_day);
  if (check_day != static_cast<unsigned>(day) || HttpDateWeekday(days) != weekday) return false;
  *unixSeconds = days * 86400 + hour * 3600 + minute * 60 + second;
  return true;
}

}  // namespace qx
