// Reading the Date header of a signed request.
#pragma once

#include <cstdint>
#include <string>

namespace qx::store {

// An RFC 1123 date in GMT, exactly as FormatHttpDate writes it, with a weekday that matches the
// date; false for anything else.
bool ParseHttpDate(const std::string& text, int64_t* unixSeconds);

}  // namespace qx::store
