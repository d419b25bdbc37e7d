// Settings-file decryption on arbitrary files, under the key text of the test fixture and
// under a key text taken from the input. The trailer must be decoded exactly as written, and a
// failure must leave no plain text behind.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "settings/encrypted_settings.h"

using qx::fuzz::Require;

namespace {

void Decrypt(const uint8_t* data, size_t size, const std::string& keyText) {
  std::vector<uint8_t> plain = {0xEE};
  const qx::platform::Status decrypted = qx::DecryptSettings(data, size, keyText, &plain);
  if (!decrypted.ok()) {
    // Every refusal says why: too short, or bytes that do not decode.
    Require(decrypted.IsCutShort() == (size < qx::kSettingsTrailerSize));
    Require(decrypted.IsCutShort() || decrypted.IsCorruption());
    Require(!decrypted.message().empty());
    Require(plain.empty());
    return;
  }
  // A file that deciphers holds at most its own size of content, less the trailer.
  Require(size >= qx::kSettingsTrailerSize && plain.size() <= size - qx::kSettingsTrailerSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Decrypt(data, size, "31415926");

  // Key text from the first eight bytes, made digits, for the rest of the input.
  if (size >= qx::kSettingsKeyTextLength) {
    std::string keyText(data, data + qx::kSettingsKeyTextLength);
    for (char& c : keyText) c = static_cast<char>('0' + static_cast<uint8_t>(c) % 10);
    Require(qx::IsValidKeyText(keyText));
    Decrypt(data + qx::kSettingsKeyTextLength, size - qx::kSettingsKeyTextLength, keyText);
  }

  if (size >= qx::kSettingsTrailerSize) {
    const uint8_t* trailerBytes = data + size - qx::kSettingsTrailerSize;
    uint8_t encoded[qx::kSettingsTrailerSize];
    qx::EncodeSettingsTrailer(qx::DecodeSettingsTrailer(trailerBytes), encoded);
    for (size_t k = 0; k < qx::kSettingsTrailerSize; ++k) Require(encoded[k] == trailerBytes[k]);
  }
  return 0;
}
