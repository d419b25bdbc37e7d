// The encrypted form of config.cfg, shared byte for byte with the host application.
//
// The plain content is cut into chunks of 256 bytes and a tail of the remaining 0 to 255;
// each is enciphered by itself (AES-128, ECB, PKCS#7), so a full chunk becomes 272 bytes.
// A 24-byte trailer of six little-endian words follows: chunkCount, chunkSize (256),
// chunkCipherSize (272, or 0 without chunks), tailSize, tailCipherSize (repeating
// chunkCipherSize when there is no tail), each XOR-ed with the generator outputs S1..S5, and
// the generator's base state S0 itself. The key is the 8-digit key text followed by the low
// bytes of S1..S8, so every write with a new base state uses a new key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/status.h"
#include "settings/aes128.h"

namespace qx {

constexpr size_t kSettingsChunkSize = 256;
constexpr size_t kSettingsTrailerSize = 24;
constexpr size_t kSettingsKeyTextLength = 8;
constexpr int kGeneratorWarmUpSteps = 9999;

// Park-Miller minimal standard step, 16807 * state mod (2^31 - 1), by Schrage's method on a
// signed state, so no intermediate value overflows. 0, 2^31 - 1 and -(2^31 - 1) step to
// 2^31 - 1, which steps to itself.
int32_t GeneratorStep(int32_t state);

// The tick count the seed is drawn from (milliseconds since system start).
using TickSource = std::function<uint32_t()>;

// A new base state: the tick count (read again while it is 0), taken as a signed state and
// stepped 9999 times.
int32_t DrawBaseState(const TickSource& ticks);

// True for exactly 8 ASCII digits, the only form of key text the format knows.
bool IsValidKeyText(std::string_view keyText);

struct SettingsKey {
  uint8_t bytes[kAes128KeySize] = {};
  int32_t baseState = 0;
};

// Puts the key text into key bytes 0 to 7 (a text of another length is cut or zero-filled).
void SetKeyText(SettingsKey* key, std::string_view keyText);

// Sets key bytes 8 to 15 from the base state: with `newSeed` a new one is drawn from `ticks`
// first, otherwise key->baseState is used as it stands (read from a trailer).
void FillSettingsKey(SettingsKey* key, bool newSeed, const TickSource& ticks = {});

struct SettingsTrailer {
  uint32_t chunkCount = 0;
  uint32_t chunkSize = 0;
  uint32_t chunkCipherSize = 0;
  uint32_t tailSize = 0;
  uint32_t tailCipherSize = 0;
  int32_t baseState = 0;
};

void EncodeSettingsTrailer(const SettingsTrailer& trailer, uint8_t out[kSettingsTrailerSize]);
SettingsTrailer DecodeSettingsTrailer(const uint8_t in[kSettingsTrailerSize]);

// Encipher or decipher one chunk as a message of its own. `output` receives exactly the
// bytes produced; the result is their number, or -1 when the cipher refuses the input (a
// ciphertext that is not whole blocks or whose padding fails).
int EncryptChunk(const SettingsKey& key, const uint8_t* input, size_t length, std::vector<uint8_t>* output);
int DecryptChunk(const SettingsKey& key, const uint8_t* input, size_t length, std::vector<uint8_t>* output);

// The encrypted form of `plain` under the key text and the given base state. False only for
// content too large for the trailer's 32-bit chunk count.
bool EncryptSettings(const uint8_t* plain, size_t size, std::string_view keyText, int32_t baseState,
                     std::vector<uint8_t>* encrypted);

// The plain content of an encrypted file. Reads nothing outside `data`; on failure `plain`
// is left empty and the status says why, in words for the log: kCutShort for fewer bytes
// than the trailer, kCorruption for a trailer that does not describe the file or a chunk
// that does not decipher (wrong key text or damaged bytes).
platform::Status DecryptSettings(const uint8_t* data, size_t size, std::string_view keyText,
                                 std::vector<uint8_t>* plain);

}  // namespace qx
