// The streaming layer over AES-128: set-up, update, final. Electronic codebook chaining (each
// 16-byte block enciphered by itself) with PKCS#7 padding. Nothing here allocates; the caller
// owns the context and every buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "settings/aes128.h"

namespace qx {

// Results of the update and final operations; 0 is success.
constexpr int kCipherSameBuffer = 4097;    // update given one buffer as input and output
constexpr int kCipherBadPadding = 4099;    // final block of a decryption not PKCS#7-padded
constexpr int kCipherPartialBlock = 4101;  // decryption ended inside a block

// Electronic codebook chains nothing, so the context holds no initialisation vector or chaining
// register: only the input held back between calls and the round keys.
struct CipherContext {
  uint8_t pending[kAesBlockSize];  // input not yet processed, at most one block
  uint32_t pendingCount;           // 0 to 16
  uint32_t roundKeys[kAes128RoundKeyWords];
};

// Set up a context for one message with a 16-byte key. They cannot fail.
void InitEncryptContext(CipherContext* context, const uint8_t key[kAes128KeySize]);
void InitDecryptContext(CipherContext* context, const uint8_t key[kAes128KeySize]);

// Process `length` input bytes. `output` must hold pendingCount + length bytes rounded down to
// a whole block; *produced gets the number written. Input and output must differ.
// Encryption keeps up to 15 bytes pending; decryption always keeps the last block (1 to 16
// bytes) pending for the final step.
int EncryptUpdate(CipherContext* context, const uint8_t* input, size_t length, uint8_t* output,
                  size_t* produced);
int DecryptUpdate(CipherContext* context, const uint8_t* input, size_t length, uint8_t* output,
                  size_t* produced);

// Finish the message at `output` (the caller's buffer advanced by what the updates produced),
// which must hold 16 bytes. Encryption always writes one padded block. Decryption writes the
// last block and reports its length without the padding; the padding bytes stay in the buffer
// beyond the reported length.
int EncryptFinal(CipherContext* context, uint8_t* output, size_t* produced);
int DecryptFinal(CipherContext* context, uint8_t* output, size_t* produced);

// The pad length (1 to 16) of a deciphered final block, or kCipherBadPadding.
int CheckPadding(const uint8_t block[kAesBlockSize]);

}  // namespace qx
