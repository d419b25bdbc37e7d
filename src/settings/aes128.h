// AES-128 block cipher (FIPS-197), table-driven. Decryption uses the equivalent inverse
// cipher, so both directions run the same round structure over their own key schedule.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx {

constexpr size_t kAesBlockSize = 16;
constexpr size_t kAes128KeySize = 16;
constexpr size_t kAes128RoundKeyWords = 44;  // 11 round keys of 4 words

// The FIPS-197 key expansion.
void ExpandEncryptKey(const uint8_t key[kAes128KeySize], uint32_t roundKeys[kAes128RoundKeyWords]);

// The schedule of the equivalent inverse cipher: the round keys in reverse order, the nine
// middle ones passed through InvMixColumns.
void ExpandDecryptKey(const uint8_t key[kAes128KeySize], uint32_t roundKeys[kAes128RoundKeyWords]);

// Transform one 16-byte block in place with a schedule from the matching Expand function.
void EncryptBlock(const uint32_t roundKeys[kAes128RoundKeyWords], uint8_t block[kAesBlockSize]);
void DecryptBlock(const uint32_t roundKeys[kAes128RoundKeyWords], uint8_t block[kAesBlockSize]);

}  // namespace qx
