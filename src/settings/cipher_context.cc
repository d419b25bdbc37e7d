/*
 * Feeds a message of arbitrary length through the block cipher in pieces. Initialisation chooses
 * the key schedule, updates write the blocks that are complete and keep the remainder in the
 * context, and the final call adds or removes the padding. The calls must come in that order and
 * stay in one direction, since the context does not record which direction it was set up for.
 */
#include "settings/cipher_context.h"

#include <cstring>

namespace qx {
namespace {

void InitContext(CipherContext* context) {
  std::memset(context->pending, 0, sizeof context->pending);
  context->pendingCount = 0;
}

using BlockFunction = void (*)(const uint32_t*, uint8_t*);

// The shared body of both updates. A decryption holds back its last block, so it processes a
// block only while more than 16 bytes remain after it; an encryption while 16 or more remain.
int Update(CipherContext* context, BlockFunction transform, bool holdLastBlock, const uint8_t* input,
           size_t length, uint8_t* output, size_t* produced) {
  *produced = 0;
  const size_t total = context->pendingCount + length;
  // With 16 bytes in total, encryption (keep 15) writes a block, while decryption (keep 16) waits,
  // because that block may be the last and carry the padding.
  const size_t keep = holdLastBlock ? kAesBlockSize : kAesBlockSize - 1;
  if (total <= keep) {
    if (length > 0) std::memcpy(context->pending + context->pendingCount, input, length);
    context->pendingCount = static_cast<uint32_t>(total);
    return 0;
  }
  // A block is about to be written, possibly over input not yet read. Calls that merely buffer
  // have returned above.
  if (input == output) return kCipherSameBuffer;

  // A decryption may hold a full block here; fill is then 0 and the block comes from `pending`
  // alone.
  const size_t fill = kAesBlockSize - context->pendingCount;
  std::memcpy(output, context->pending, context->pendingCount);
  std::memcpy(output + context->pendingCount, input, fill);
  transform(context->roundKeys, output);
  size_t written = kAesBlockSize;
  size_t used = fill;
  // From an empty context, 32 bytes leave 16 after the first block: encryption goes on to process
  // them, decryption stops and holds them back.
  while (length - used > keep) {
    std::memcpy(output + written, input + used, kAesBlockSize);
    transform(context->roundKeys, output + written);
    written += kAesBlockSize;
    used += kAesBlockSize;
  }
  const size_t rest = length - used;
  if (rest > 0) std::memcpy(context->pending, input + used, rest);
  context->pendingCount = static_cast<uint32_t>(rest);
  *produced = written;
  return 0;
}

}  // namespace

void InitEncryptContext(CipherContext* context, const uint8_t key[kAes128KeySize]) {
  InitContext(context);
  ExpandEncryptKey(key, context->roundKeys);
}

void InitDecryptContext(CipherContext* context, const uint8_t key[kAes128KeySize]) {
  InitContext(context);
  ExpandDecryptKey(key, context->roundKeys);
}

int EncryptUpdate(CipherContext* context, const uint8_t* input, size_t length, uint8_t* output,
                  size_t* produced) {
  return Update(context, EncryptBlock, false, input, length, output, produced);
}

int DecryptUpdate(CipherContext* context, const uint8_t* input, size_t length, uint8_t* output,
                  size_t* produced) {
  return Update(context, DecryptBlock, true, input, length, output, produced);
}

int EncryptFinal(CipherContext* context, uint8_t* output, size_t* produced) {
  // With 5 bytes pending, 11 bytes of value 11 are added. With none pending, a whole block of 16s
  // is, so a message has at least one padding byte.
  const uint8_t fill = static_cast<uint8_t>(kAesBlockSize - context->pendingCount);
  std::memset(context->pending + context->pendingCount, fill, fill);
  std::memcpy(output, context->pending, kAesBlockSize);
  EncryptBlock(context->roundKeys, output);
  context->pendingCount = 0;
  *produced = kAesBlockSize;
  return 0;
}

int DecryptFinal(CipherContext* context, uint8_t* output, size_t* produced) {
  *produced = 0;
  // No ciphertext was given at all, which counts as an empty message and not as an error.
  if (context->pendingCount == 0) return 0;
  if (context->pendingCount != kAesBlockSize) return kCipherPartialBlock;
  std::memcpy(output, context->pending, kAesBlockSize);
  DecryptBlock(context->roundKeys, output);
  context->pendingCount = 0;
  const int pad = CheckPadding(output);
  if (pad == kCipherBadPadding) return kCipherBadPadding;
  *produced = kAesBlockSize - static_cast<size_t>(pad);
  return 0;
}

int CheckPadding(const uint8_t block[kAesBlockSize]) {
  const uint8_t pad = block[kAesBlockSize - 1];
  // The range check comes first because a pad above 16 would wrap the unsigned loop bound below.
  if (pad == 0 || pad > kAesBlockSize) return kCipherBadPadding;
  for (size_t i = kAesBlockSize; i > kAesBlockSize - pad; --i) {
    if (block[i - 1] != pad) return kCipherBadPadding;
  }
  return pad;
}

}  // namespace qx
