// The text operations on a chunk of an address-echo page: which character set it names and the
// answer between two markers. No I/O; address_discovery.h reads the pages.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qx {

// Position of "charset=<name>" in `text`, or else of "charset=\"<name>\"".
std::optional<size_t> CharsetPosition(std::string_view text, std::string_view name);

// True when a chunk is to be converted from UTF-8: it names utf-8 (or UTF-8) and names no GB
// character set, or names UTF-8 before at least one of the GB names it carries.
bool ChunkIsUtf8(std::string_view chunk);

// The text between the first `start` marker and the next `end` marker, with bytes 1 to 31
// turned into spaces; nothing when either marker is missing.
std::optional<std::string> TextBetweenMarkers(std::string_view text, const char* start, const char* end);

}  // namespace qx
