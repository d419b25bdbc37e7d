// Discovery of the machine's public address (asked of address-echo pages) and of the update
// server's IPv4 address.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/cancel.h"
#include "platform/env.h"
#include "platform/web_page.h"

namespace qx {

// One address-echo page: the whole first chunk of the page answers (index 2), or the text
// between two markers (indexes 0 and 1).
struct EchoService {
  const char* startMarker;
  const char* endMarker;
};

constexpr size_t kEchoServices = 3;
// Entry 0 answers after " \n" up to the next space; entry 1 between "=green>" and "</font>".
constexpr EchoService kEchoServiceTable[kEchoServices] = {
    {" \n", " "}, {"=green>", "</font>"}, {nullptr, nullptr}};
constexpr int kWholeChunkEntry = 2;
constexpr int kLookupOrder[kEchoServices] = {2, 0, 1};

// A chunk of a page is at most two reads of this many bytes.
constexpr size_t kPageReadSize = 2048;

// Reads `page` chunk by chunk (two reads of 2048 bytes each, text up to the first NUL,
// converted from UTF-8 when the chunk says so) and returns the answer of entry `index`: for
// entry 2 the whole first chunk, for the others the marker text of the last chunk holding
// both markers. A page whose transfer fails before that answer is read (a time-out, a broken
// connection, a body shorter than announced, a cancel) gives none.
std::optional<std::string> ReadPageAnswer(int index, platform::WebPage& page);

// Opens `url` through `env` (and `proxy`, when configured) and reads the answer of entry `index`
// from it; `cancel` (which must outlive the call) stops the opening and the reading.
std::optional<std::string> FetchPageAnswer(platform::Env& env, int index, const std::string& url,
                                           const platform::CancelSignal* cancel = nullptr,
                                           const platform::ProxyServer& proxy = platform::ProxyServer());

// The public address. The pages (an empty URL is not asked) are asked all at once, each on a
// thread of its own, and the answer is the one the order 2, 0, 1 gives: the first page in that
// order whose answer fits the profile's 80-byte field with its NUL, so a page that has answered
// still waits for the pages before it in the order. Returns by the end of `budget` at the
// latest, by `env`'s clock: a page still running then counts as no answer and is cancelled,
// without waiting for its thread (which keeps using `env`). "0.0.0.0" when no page answers.
std::string LookUpPublicAddress(platform::Env& env, const std::string (&urls)[kEchoServices],
                                std::chrono::milliseconds budget,
                                const platform::ProxyServer& proxy = platform::ProxyServer());

// The first IPv4 address of `host` as dotted-decimal text; nothing when it has none.
std::optional<std::string> ResolveServerAddress(platform::Env& env, const std::string& host);

}  // namespace qx
