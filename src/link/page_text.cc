/*
 * Decides from charset names whether a chunk needs converting, and cuts an answer out of it, by
 * plain case-sensitive substring search without parsing the page.
 */
#include "link/page_text.h"

#include <cstring>

namespace qx {
namespace {

constexpr std::string_view kUtf8Names[] = {"utf-8", "UTF-8"};
constexpr std::string_view kGbNames[] = {"gbk", "GBK", "gb2312", "GB2312"};

}  // namespace

std::optional<size_t> CharsetPosition(std::string_view text, std::string_view name) {
  std::string plain = "charset=" + std::string(name);
  size_t at = text.find(plain);
  if (at != std::string_view::npos) return at;
  std::string quoted = "charset=\"" + std::string(name) + "\"";
  at = text.find(quoted);
  if (at != std::string_view::npos) return at;
  return std::nullopt;
}

bool ChunkIsUtf8(std::string_view chunk) {
  std::optional<size_t> utf8 = CharsetPosition(chunk, kUtf8Names[0]);
  if (!utf8) utf8 = CharsetPosition(chunk, kUtf8Names[1]);
  if (!utf8) return false;
  bool any_gb = false;
  for (std::string_view name : kGbNames) {
    std::optional<size_t> gb = CharsetPosition(chunk, name);
    if (!gb) continue;
    any_gb = true;
    // One GB name after the UTF-8 one is enough: UTF-8 at 10 with GB names at 5 and 40 gives true.
    if (*utf8 < *gb) return true;
  }
  return !any_gb;
}

std::optional<std::string> TextBetweenMarkers(std::string_view text, const char* start, const char* end) {
  size_t begin = text.find(start);
  if (begin == std::string_view::npos) return std::nullopt;
  begin += std::strlen(start);
  // Searching from behind the start marker keeps an end marker that also occurs inside it, such as
  // a space, from matching there. Adjacent markers give an empty answer, not none.
  size_t finish = text.find(end, begin);
  if (finish == std::string_view::npos) return std::nullopt;
  std::string answer(text.substr(begin, finish - begin));
  for (char& c : answer) {
    if (c >= 1 && c <= 31) c = ' ';
  }
  return answer;
}

}  // namespace qx
