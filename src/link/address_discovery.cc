#include "link/address_discovery.h"

#include <cstring>

#include "link/machine_profile.h"
#include "platform/charset.h"
#include "platform/net.h"

namespace qx {
namespace {

// The page text up to its first NUL.
std::string_view UpToNul(const char* data, size_t length) {
  const void* nul = std::memchr(data, 0, length);
  return {data, nul ? static_cast<size_t>(static_cast<const char*>(nul) - data) : length};
}

// Reads one chunk: up to two reads of 2048 bytes. False when the page has ended.
bool ReadChunk(platform::WebPage& page, std::string* chunk) {
  char buffer[2 * kPageReadSize];
  size_t first = page.Read(buffer, kPageReadSize);
  if (first == 0) return false;
  size_t second = page.Read(buffer + first, kPageReadSize);
  *chunk = std::string(UpToNul(buffer, first + second));
  return true;
}

std::string ChunkText(const std::string& chunk) {
  if (!ChunkIsUtf8(chunk)) return chunk;
  std::string converted = platform::Utf8ToAnsi(chunk);
  return std::string(UpToNul(converted.data(), converted.size()));
}

}  // namespace

std::optional<std::string> ReadPageAnswer(int index, platform::WebPage& page) {
  std::optional<std::string> answer;
  std::string chunk;
  while (ReadChunk(page, &chunk)) {
    std::string text = ChunkText(chunk);
    if (index == kWholeChunkEntry) return text;
    const EchoService& service = kEchoServiceTable[index];
    if (auto found = TextBetweenMarkers(text, service.startMarker, service.endMarker)) answer = std::move(found);
  }
  return answer;
}

std::optional<std::string> FetchPageAnswer(int index, const std::string& url) {
  if (index < 0 || index >= static_cast<int>(kEchoServices)) return std::nullopt;
  std::unique_ptr<platform::WebPage> page = platform::OpenWebPage(url);
  if (!page) return std::nullopt;
  return ReadPageAnswer(index, *page);
}

std::string LookUpPublicAddress(const std::string (&urls)[kEchoServices]) {
  for (int index : kLookupOrder) {
    if (urls[index].empty()) continue;
    std::optional<std::string> answer = FetchPageAnswer(index, urls[index]);
    // An answer that does not fit the profile's field counts as none.
    if (answer && answer->size() < kPublicAddressSize) return *answer;
  }
  return kNoPublicAddress;
}

std::optional<std::string> ResolveServerAddress(const std::string& host) {
  if (!platform::InitializeSockets()) return std::nullopt;
  std::string dotted;
  if (!platform::ResolveIPv4(host, &dotted)) return std::nullopt;
  return dotted;
}

}  // namespace qx
