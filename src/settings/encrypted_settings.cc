/*
 * Converts settings between plain bytes and their encrypted form. The plain bytes are cut into
 * fixed-size chunks and a shorter tail, each enciphered as a padded message of its own under one
 * key, and a 24-byte trailer with the sizes follows. The key is the 8-byte key text plus 8 bytes
 * from a number generator, whose outputs also mask the sizes. Its base state is stored unmasked at
 * the end, so reading starts there: it yields the masks, then the sizes, then the key.
 */
#include "settings/encrypted_settings.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/coding.h"
#include "settings/cipher_context.h"

namespace qx {
namespace {

// Reads of a tick count that stays 0 before the seed is taken as it is.
constexpr int kZeroTickRetries = 1000;

// The generator outputs S1..S8 after the base state.
void GeneratorOutputs(int32_t baseState, int32_t outputs[8]) {
  // Deterministic: the same base state gives the same eight numbers, which is how a reader
  // rebuilds the writer's masks and key bytes. State 1 begins with 16807, then 282475249.
  int32_t state = baseState;
  for (int i = 0; i < 8; ++i) outputs[i] = state = GeneratorStep(state);
}

// The ciphertext size of a message of `length` bytes: whole blocks plus one of padding.
size_t CipherSize(size_t length) { return kAesBlockSize * (length / kAesBlockSize + 1); }

// Deciphers the `cipherSize` bytes at `data` and appends them; they must come to exactly the
// `plainSize` bytes the trailer gives, as they do in every file the format writes.
bool AppendDecryptedChunk(const SettingsKey& key, const uint8_t* data, size_t cipherSize, size_t plainSize,
                          std::vector<uint8_t>* scratch, std::vector<uint8_t>* plain) {
  int produced = DecryptChunk(key, data, cipherSize, scratch);
  // Padding can look right by chance under a wrong key, so the length is compared too. Nothing is
  // appended to `plain` until both tests pass.
  if (produced < 0 || static_cast<size_t>(produced) != plainSize) return false;
  plain->insert(plain->end(), scratch->begin(), scratch->end());
  return true;
}

// The three steps of the cipher layer in one direction.
struct CipherDirection {
  void (*init)(CipherContext*, const uint8_t*);
  int (*update)(CipherContext*, const uint8_t*, size_t, uint8_t*, size_t*);
  int (*finish)(CipherContext*, uint8_t*, size_t*);
};

constexpr CipherDirection kEncrypt{InitEncryptContext, EncryptUpdate, EncryptFinal};
constexpr CipherDirection kDecrypt{InitDecryptContext, DecryptUpdate, DecryptFinal};

// One chunk as a message of its own, into a zero-filled output of `room` bytes that is then cut
// to what the steps produced; the number of bytes, or -1 (output emptied) when a step refuses.
int RunChunk(const CipherDirection& direction, const SettingsKey& key, const uint8_t* input, size_t length,
             size_t room, std::vector<uint8_t>* output) {
  output->assign(room, 0);
  CipherContext context;
  direction.init(&context, key.bytes);
  size_t updated = 0;
  size_t finished = 0;
  // The order of the two operands matters: the final step writes at the offset that the update has
  // just stored in `updated`.
  if (direction.update(&context, input, length, output->data(), &updated) != 0 ||
      direction.finish(&context, output->data() + updated, &finished) != 0) {
    output->clear();
    return -1;
  }
  output->resize(updated + finished);
  return static_cast<int>(output->size());
}

platform::Status ChunkDoesNotDecipher() {
  return platform::Status::Corruption("a chunk does not decipher (wrong key text or damaged data)");
}

}  // namespace

int32_t GeneratorStep(int32_t state) {
  // Computes 16807 * state modulo 2147483647 without leaving 32 bits, by Schrage's method:
  // 2147483647 = 127773 * 16807 + 2836. The difference lies within one modulus of zero, so a
  // single addition brings it into 1 to 2147483647, for a negative state as well.
  const int32_t q = state / 127773;
  const int32_t r = state - 127773 * q;
  int32_t t = 16807 * r - 2836 * q;
  if (t <= 0) t += 2147483647;
  return t;
}

int32_t DrawBaseState(const TickSource& ticks) {
  uint32_t tick = ticks();
  // Zero is worth retrying because from it each step returns 2147483647, so the eight outputs
  // would all be equal.
  for (int i = 0; tick == 0 && i < kZeroTickRetries; ++i) tick = ticks();
  int32_t state = static_cast<int32_t>(tick);
  for (int i = 0; i < kGeneratorWarmUpSteps; ++i) state = GeneratorStep(state);
  return state;
}

bool IsValidKeyText(std::string_view keyText) {
  if (keyText.size() != kSettingsKeyTextLength) return false;
  for (char c : keyText) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void SetKeyText(SettingsKey* key, std::string_view keyText) {
  // Clearing first means a short text is followed by zero bytes; a long one is cut. The second
  // half of the key and its base state are left alone.
  std::memset(key->bytes, 0, kSettingsKeyTextLength);
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!keyText.empty())
    std::memcpy(key->bytes, keyText.data(), std::min(keyText.size(), kSettingsKeyTextLength));
}

void FillSettingsKey(SettingsKey* key, bool newSeed, const TickSource& ticks) {
  // Without a new seed the caller must have set baseState already, and `ticks` is not called.
  if (newSeed) key->baseState = DrawBaseState(ticks);
  int32_t outputs[8];
  GeneratorOutputs(key->baseState, outputs);
  // The cast keeps the low byte of an output: 16807 is 0x41A7 and contributes 0xA7.
  for (int i = 0; i < 8; ++i) key->bytes[kSettingsKeyTextLength + i] = static_cast<uint8_t>(outputs[i]);
}

void EncodeSettingsTrailer(const SettingsTrailer& trailer, uint8_t out[kSettingsTrailerSize]) {
  int32_t masks[8];
  GeneratorOutputs(trailer.baseState, masks);
  // This order is part of the file format and must match the assignments in DecodeSettingsTrailer.
  const uint32_t words[5] = {trailer.chunkCount, trailer.chunkSize, trailer.chunkCipherSize, trailer.tailSize,
                             trailer.tailCipherSize};
  // XOR with the same mask restores the word, so the decoder repeats this operation. With base
  // state 1, a chunk count of 0 is stored as 16807.
  for (int i = 0; i < 5; ++i) EncodeFixed32(out + 4 * i, words[i] ^ static_cast<uint32_t>(masks[i]));
  EncodeFixed32(out + 20, static_cast<uint32_t>(trailer.baseState));
}

SettingsTrailer DecodeSettingsTrailer(const uint8_t in[kSettingsTrailerSize]) {
  SettingsTrailer trailer;
  // The state comes from the last four bytes and is read first, because the masks for the other
  // five words depend on it.
  trailer.baseState = static_cast<int32_t>(DecodeFixed32(in + 20));
  int32_t masks[8];
  GeneratorOutputs(trailer.baseState, masks);
  uint32_t words[5];
  for (int i = 0; i < 5; ++i) words[i] = DecodeFixed32(in + 4 * i) ^ static_cast<uint32_t>(masks[i]);
  trailer.chunkCount = words[0];
  trailer.chunkSize = words[1];
  trailer.chunkCipherSize = words[2];
  trailer.tailSize = words[3];
  trailer.tailCipherSize = words[4];
  return trailer;
}

int EncryptChunk(const SettingsKey& key, const uint8_t* input, size_t length, std::vector<uint8_t>* output) {
  // The limit leaves room for a block of padding and the spare bytes, so that the byte count still
  // fits the int result.
  if (length > INT_MAX - 2 * kAesBlockSize) return -1;
  // Padding adds 1 to 16 bytes: 20 bytes become 32, and 16 also become 32. The 4 spare bytes are
  // cut off again by RunChunk.
  return RunChunk(kEncrypt, key, input, length, CipherSize(length) + 4, output);
}

int DecryptChunk(const SettingsKey& key, const uint8_t* input, size_t length, std::vector<uint8_t>* output) {
  if (length > INT_MAX - 2 * kAesBlockSize) return -1;
  // The update and the final step write at most `length` bytes together (the final block
  // with its padding); the padding is cut off by RunChunk.
  return RunChunk(kDecrypt, key, input, length, length + 2, output);
}

bool EncryptSettings(const uint8_t* plain, size_t size, std::string_view keyText, int32_t baseState,
                     std::vector<uint8_t>* encrypted) {
  encrypted->clear();
  const uint64_t chunkCount = size / kSettingsChunkSize;
  const size_t tailSize = size % kSettingsChunkSize;
  // The trailer holds the chunk count in 32 bits.
  if (chunkCount > UINT32_MAX) return false;

  SettingsKey key;
  SetKeyText(&key, keyText);
  key.baseState = baseState;
  FillSettingsKey(&key, false);

  SettingsTrailer trailer;
  trailer.chunkCount = static_cast<uint32_t>(chunkCount);
  trailer.chunkSize = kSettingsChunkSize;
  trailer.tailSize = static_cast<uint32_t>(tailSize);
  trailer.baseState = baseState;

  encrypted->reserve(chunkCount * CipherSize(kSettingsChunkSize) + CipherSize(tailSize) +
                     kSettingsTrailerSize);
  std::vector<uint8_t> piece;
  for (uint64_t i = 0; i < chunkCount; ++i) {
    int produced = EncryptChunk(key, plain + i * kSettingsChunkSize, kSettingsChunkSize, &piece);
    if (produced < 0) return false;
    // Full chunks have equal length, so they encipher to the same size and one trailer field
    // describes them all.
    trailer.chunkCipherSize = static_cast<uint32_t>(produced);
    encrypted->insert(encrypted->end(), piece.begin(), piece.end());
  }
  // Without a tail this field repeats the chunk's cipher size. The reader then sees a tailSize of
  // 0 and does not count it.
  trailer.tailCipherSize = trailer.chunkCipherSize;
  if (tailSize > 0) {
    int produced = EncryptChunk(key, plain + chunkCount * kSettingsChunkSize, tailSize, &piece);
    if (produced < 0) return false;
    trailer.tailCipherSize = static_cast<uint32_t>(produced);
    encrypted->insert(encrypted->end(), piece.begin(), piece.end());
  }
  uint8_t trailerBytes[kSettingsTrailerSize];
  EncodeSettingsTrailer(trailer, trailerBytes);
  encrypted->insert(encrypted->end(), trailerBytes, trailerBytes + kSettingsTrailerSize);
  return true;
}

platform::Status DecryptSettings(const uint8_t* data, size_t size, std::string_view keyText,
                                 std::vector<uint8_t>* plain) {
  plain->clear();
  // Must come before the trailer is located, since the subtraction below would otherwise point in
  // front of the data.
  if (size < kSettingsTrailerSize) {
    return platform::Status::CutShort("shorter than the 24-byte trailer");
  }
  const SettingsTrailer trailer = DecodeSettingsTrailer(data + size - kSettingsTrailerSize);

  // The trailer must describe exactly the bytes before it; in 64 bits nothing overflows.
  const uint64_t tailBytes = trailer.tailSize > 0 ? trailer.tailCipherSize : 0;
  // With no full chunk and a 20-byte tail this is 0 + 32 + 24 = 56 bytes. Because the sum must
  // equal `size`, the offsets used in the loop below stay inside the data.
  const uint64_t describedSize =
      uint64_t{trailer.chunkCount} * trailer.chunkCipherSize + tailBytes + kSettingsTrailerSize;
  if (trailer.chunkSize != kSettingsChunkSize || trailer.tailSize >= kSettingsChunkSize ||
      describedSize != size) {
    return platform::Status::Corruption("the trailer does not describe the file");
  }

  SettingsKey key;
  SetKeyText(&key, keyText);
  key.baseState = trailer.baseState;
  FillSettingsKey(&key, false);

  std::vector<uint8_t> scratch;
  // An upper bound, since the plain bytes are fewer than the enciphered ones; it spares the vector
  // from growing chunk by chunk.
  plain->reserve(size);
  size_t offset = 0;
  for (uint32_t i = 0; i < trailer.chunkCount; ++i) {
    if (!AppendDecryptedChunk(key, data + offset, trailer.chunkCipherSize, trailer.chunkSize, &scratch,
                              plain)) {
      // Chunks already deciphered are dropped, so a failure leaves the caller with an empty result
      // and not with part of the settings.
      plain->clear();
      return ChunkDoesNotDecipher();
    }
    offset += trailer.chunkCipherSize;
  }
  if (trailer.tailSize > 0 &&
      !AppendDecryptedChunk(key, data + offset, trailer.tailCipherSize, trailer.tailSize, &scratch, plain)) {
    plain->clear();
    return ChunkDoesNotDecipher();
  }
  return platform::Status::Ok();
}

}  // namespace qx
