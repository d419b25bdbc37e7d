// Cryptographic primitives from the OS or a well-kept library (OpenSSL libcrypto on POSIX,
// CNG on Windows). The settings-file cipher is the program's own and is not here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qx::platform {

using Sha256Digest = std::array<uint8_t, 32>;
using Sha1Digest = std::array<uint8_t, 20>;
using Md5Digest = std::array<uint8_t, 16>;

Sha256Digest Sha256(const uint8_t* data, size_t size);

// SHA-256 over a message that arrives in pieces.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void Update(const uint8_t* data, size_t size);
  // The digest of everything given so far; the hasher starts over afterwards.
  Sha256Digest Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// MD5 of `data`: only for HTTP Digest authentication, which is defined over it.
Md5Digest Md5(const uint8_t* data, size_t size);

// HMAC-SHA1 of `message` under `key` (request signing of the object store).
Sha1Digest HmacSha1(const std::string& key, const std::string& message);

// HMAC-SHA256 of `message` under `key` (request signing of S3-compatible stores).
Sha256Digest HmacSha256(const std::string& key, const std::string& message);

// Verifies an ECDSA P-256 signature over SHA-256(message). `public_point` is the 65-byte
// uncompressed point (0x04 ‖ X ‖ Y); `signature` is r ‖ s, 32 bytes each, big-endian.
// False for any malformed key or signature.
bool VerifyEcdsaP256(const uint8_t* public_point, size_t point_size, const uint8_t* message,
                     size_t message_size, const uint8_t* signature, size_t signature_size);

// True when `public_point` is a 65-byte uncompressed point on the P-256 curve.
bool IsP256PublicPoint(const uint8_t* public_point, size_t point_size);

// The same check for a message whose SHA-256 digest was computed piece by piece.
bool VerifyEcdsaP256Digest(const uint8_t* public_point, size_t point_size, const Sha256Digest& digest,
                           const uint8_t* signature, size_t signature_size);

}  // namespace qx::platform
