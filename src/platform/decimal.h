// Reading an unsigned decimal number from text: the one parser of ports, sizes, lengths, counts
// and version parts, whether they come from update.ini, an HTTP header or a manifest.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

namespace qx::platform {

// Reads `text` whole as a decimal number no larger than `max`: one or more ASCII digits and
// nothing else (no sign, space or prefix; leading zeros are digits like any other). False,
// leaving `*value` as it was, for anything else, and for a value past `max` however many digits
// it has.
inline bool ParseDecimal(std::string_view text, uint64_t max, uint64_t* value) {
  if (text.empty()) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (result > (max - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

// The same into any integer type, bounded by `max` and by what the type holds.
template <typename Integer>
bool ParseDecimal(std::string_view text, Integer* value,
                  uint64_t max = static_cast<uint64_t>(std::numeric_limits<Integer>::max())) {
  static_assert(std::is_integral_v<Integer>, "a decimal number is read into an integer");
  const uint64_t bound = std::min<uint64_t>(max, static_cast<uint64_t>(std::numeric_limits<Integer>::max()));
  uint64_t wide = 0;
  if (!ParseDecimal(text, bound, &wide)) return false;
  *value = static_cast<Integer>(wide);
  return true;
}

}  // namespace qx::platform
