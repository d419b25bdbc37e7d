// The object storage service's XML error body (<Error><Code>..</Code>...</Error>).
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace qx {

// The largest error body read; a longer one is not read as an error document.
constexpr size_t kMaxErrorBodySize = 64 * 1024;

// The flat elements of an error body. False for anything that is not exactly such a document.
bool ParseErrorBody(const std::string& xml, std::map<std::string, std::string>* fields);

}  // namespace qx
