// Settings-file round trip: any content encrypted under any key text and base state decrypts
// to itself, and to nothing under another key text. The content stops after four whole chunks
// and the longest tail: every chunk is coded alike, so longer content adds time, not paths.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "settings/encrypted_settings.h"

using qx::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qx::fuzz::InputReader input(data, size);
  std::string keyText(qx::kSettingsKeyTextLength, '0');
  for (char& c : keyText) c = static_cast<char>('0' + input.Byte() % 10);
  const auto baseState = static_cast<int32_t>(input.U32());
  const size_t contentSize =
      std::min(input.restSize(), 4 * qx::kSettingsChunkSize + qx::kSettingsChunkSize - 1);
  const std::vector<uint8_t> content(input.rest(), input.rest() + contentSize);

  std::vector<uint8_t> encrypted;
  Require(qx::EncryptSettings(content.data(), content.size(), keyText, baseState, &encrypted));
  // Whole chunks grow to 272 bytes, a tail (if any) to its padded size, plus the trailer.
  const size_t chunks = content.size() / qx::kSettingsChunkSize;
  const size_t tail = content.size() % qx::kSettingsChunkSize;
  Require(encrypted.size() ==
          chunks * 272 + (tail == 0 ? 0 : (tail / 16 + 1) * 16) + qx::kSettingsTrailerSize);

  std::vector<uint8_t> plain;
  Require(qx::DecryptSettings(encrypted.data(), encrypted.size(), keyText, &plain).ok());
  Require(plain == content);

  // Another key text must not give the content back as if it were genuine.
  std::string otherKey = keyText;
  otherKey[0] = static_cast<char>(otherKey[0] == '9' ? '0' : otherKey[0] + 1);
  std::vector<uint8_t> other;
  if (qx::DecryptSettings(encrypted.data(), encrypted.size(), otherKey, &other).ok()) {
    Require(other != content || content.empty());
  }
  return 0;
}
