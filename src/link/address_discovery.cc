#include "link/address_discovery.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "link/page_text.h"
#include "link/profile_record.h"
#include "platform/charset.h"

namespace qx {
namespace {

// The page text up to its first NUL.
std::string_view UpToNul(const char* data, size_t length) {
  const void* nul = std::memchr(data, 0, length);
  return {data, nul ? static_cast<size_t>(static_cast<const char*>(nul) - data) : length};
}

// Reads one chunk: up to two reads of 2048 bytes. False when the page has ended or failed.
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

// What the lookup and its page threads share. The threads are never joined: each holds the
// state (and with it the cancel signal its page uses) for as long as it runs, so a thread
// still blocked when the lookup returns finds everything in place when it ends.
struct Lookup {
  explicit Lookup(platform::Env& env) : env(env) {}

  platform::Env& env;
  platform::ProxyServer proxy;
  platform::CancelSignal cancel;
  // Raised by the page whose end settles the choice; the lookup waits on it.
  platform::CancelSignal settled;
  std::mutex lock;
  bool finished[kEchoServices] = {};
  std::optional<std::string> answers[kEchoServices];

  // The answer the order gives when every page not finished yet counts as none; `settled` is
  // false while an unfinished page could still take precedence over it.
  std::optional<std::string> Choice(bool* settled) const {
    *settled = true;
    for (int index : kLookupOrder) {
      if (!finished[index]) {
        *settled = false;
        continue;
      }
      if (answers[index]) return answers[index];
    }
    return std::nullopt;
  }
};

void AskPage(std::shared_ptr<Lookup> lookup, int index, std::string url) {
  std::optional<std::string> answer =
      FetchPageAnswer(lookup->env, index, url, &lookup->cancel, lookup->proxy);
  bool settled = false;
  {
    std::lock_guard<std::mutex> hold(lookup->lock);
    // An answer that does not fit the profile's field counts as none.
    if (answer && answer->size() < kPublicAddressSize) lookup->answers[index] = std::move(answer);
    lookup->finished[index] = true;
    lookup->Choice(&settled);
  }
  if (settled) lookup->settled.Cancel();
}

bool ChoiceSettled(Lookup& lookup) {
  std::lock_guard<std::mutex> hold(lookup.lock);
  bool settled = false;
  lookup.Choice(&settled);
  return settled;
}

}  // namespace

std::optional<std::string> ReadPageAnswer(int index, platform::WebPage& page) {
  std::optional<std::string> answer;
  std::string chunk;
  while (ReadChunk(page, &chunk)) {
    // A chunk cut short by a failure is not what the page says.
    if (page.Failed()) return std::nullopt;
    std::string text = ChunkText(chunk);
    if (index == kWholeChunkEntry) return text;
    const EchoService& service = kEchoServiceTable[index];
    if (auto found = TextBetweenMarkers(text, service.startMarker, service.endMarker))
      answer = std::move(found);
  }
  // The last chunk is the last only when the page ended rather than broke off.
  if (page.Failed()) return std::nullopt;
  return answer;
}

std::optional<std::string> FetchPageAnswer(platform::Env& env, int index, const std::string& url,
                                           const platform::CancelSignal* cancel,
                                           const platform::ProxyServer& proxy) {
  if (index < 0 || index >= static_cast<int>(kEchoServices)) return std::nullopt;
  std::unique_ptr<platform::WebPage> page = env.OpenWebPage(url, proxy, cancel);
  if (!page) return std::nullopt;
  return ReadPageAnswer(index, *page);
}

std::string LookUpPublicAddress(platform::Env& env, const std::string (&urls)[kEchoServices],
                                std::chrono::milliseconds budget, const platform::ProxyServer& proxy) {
  const int64_t deadline = env.NowNanos() + std::chrono::nanoseconds(budget).count();
  auto lookup = std::make_shared<Lookup>(env);
  lookup->proxy = proxy;
  // A page not asked is finished from the start, without an answer.
  for (size_t index = 0; index < kEchoServices; ++index) {
    lookup->finished[index] = urls[index].empty() || budget.count() <= 0;
  }
  for (size_t index = 0; index < kEchoServices; ++index) {
    if (!lookup->finished[index]) std::thread(AskPage, lookup, static_cast<int>(index), urls[index]).detach();
  }
  if (!ChoiceSettled(*lookup)) env.WaitUntil(deadline, &lookup->settled);
  std::optional<std::string> answer;
  {
    std::lock_guard<std::mutex> hold(lookup->lock);
    bool settled = false;
    answer = lookup->Choice(&settled);
  }
  // The pages still running are of no use any more: cancelled, their threads end on their
  // own, unwaited.
  lookup->cancel.Cancel();
  return answer ? *answer : std::string(kNoPublicAddress);
}

std::optional<std::string> ResolveServerAddress(platform::Env& env, const std::string& host) {
  if (!env.InitializeSockets()) return std::nullopt;
  std::string dotted;
  if (!env.ResolveIPv4(host, &dotted)) return std::nullopt;
  return dotted;
}

}  // namespace qx
