// Days since 1970-01-01 and civil dates (proleptic Gregorian calendar), for the texts that carry
// dates: HTTP dates and the time stamps of update.log.
#pragma once

#include <cstdint>

namespace qx::platform {

int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);
void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day);

}  // namespace qx::platform
