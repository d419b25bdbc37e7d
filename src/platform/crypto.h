// Cryptographic primitives from the OS or a well-kept library (OpenSSL libcrypto on POSIX,
// CNG on Windows). The settings-file cipher is the program's own and is not here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qx::platform {

using Sha256Digest = std::array<uint8_t, 32>;
using Sha1Digest = std::array<uint8_t, 20>;

Sha256Digest Sha256(const uint8_t* data, size_t size);

// HMAC-SHA1 of `message` under `key` (request signing of the object store).
Sha1Digest HmacSha1(const std::string& key, const std::string& message);

// Verifies an ECDSA P-256 signature over SHA-256(message). `public_point` is the 65-byte
// uncompressed point (0x04 ‖ X ‖ Y); `signature` is r ‖ s, 32 bytes each, big-endian.
// False for any malformed key or signature.
bool VerifyEcdsaP256(const uint8_t* public_point, size_t point_size, const uint8_t* message,
                     size_t message_size, const uint8_t* signature, size_t signature_size);

}  // namespace qx::platform
