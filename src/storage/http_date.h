// HTTP dates: RFC 1123 in GMT ("Thu, 17 Nov 2005 18:49:58 GMT").
#pragma once

#include <cstdint>
#include <string>

namespace qx {

// The names of the date's parts: weekdays counted from 1970-01-01 (a Thursday), and months.
inline constexpr const char* kHttpDateWeekdays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
inline constexpr const char* kHttpDateMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string FormatHttpDate(int64_t unixSeconds);

// An RFC 1123 date in GMT, exactly as FormatHttpDate writes it, with a weekday that matches the
// date; false for anything else.
bool ParseHttpDate(const std::string& text, int64_t* unixSeconds);

// The day of the week of a day counted from 1970-01-01, as an index into kHttpDateWeekdays.
int64_t HttpDateWeekday(int64_t days);

}  // namespace qx
