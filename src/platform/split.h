// Splitting a text at a separator, for the parsers of keys, headers and fields.
#pragma once

#include <string>
#include <vector>

namespace qx::platform {

// The parts of `text` between each `separator`, empty ones included: "a..b" gives "a", "", "b";
// "" gives one empty part.
inline std::vector<std::string> SplitAt(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

}  // namespace qx::platform
