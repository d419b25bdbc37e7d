// Page answer extraction and charset decision on arbitrary pages. The first byte picks the
// address-echo entry; the rest is served as the page body, read as the updater reads it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "link/address_discovery.h"
#include "link/page_text.h"
#include "platform/web_page.h"

using qx::fuzz::Require;

namespace {

// A page whose body is the given bytes, handed out in reads of at most `step` bytes.
class BytesPage : public qx::platform::WebPage {
 public:
  BytesPage(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t Read(char* buffer, size_t length) override {
    const size_t n = std::min(length, size_ - at_);
    std::memcpy(buffer, data_ + at_, n);
    at_ += n;
    return n;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

void CheckMarkerText(const std::optional<std::string>& answer) {
  if (!answer) return;
  for (char c : *answer) Require(!(c >= 1 && c <= 31));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int index = data[0] % static_cast<int>(qx::kEchoServices);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  // The text functions on the bytes as they stand.
  qx::ChunkIsUtf8(text);
  for (const qx::EchoService& service : qx::kEchoServiceTable) {
    if (service.startMarker == nullptr) continue;
    const auto answer = qx::TextBetweenMarkers(text, service.startMarker, service.endMarker);
    CheckMarkerText(answer);
    if (answer) Require(answer->size() <= text.size());
  }

  // The whole read, chunk by chunk, with conversion from UTF-8 where a chunk asks for it.
  BytesPage page(data + 1, size - 1);
  const std::optional<std::string> answer = qx::ReadPageAnswer(index, page);
  if (index != qx::kWholeChunkEntry) CheckMarkerText(answer);
  if (answer)
    Require(std::memchr(answer->data(), '\0', answer->size()) == nullptr || index == qx::kWholeChunkEntry);
  return 0;
}
