// Package signatures: an ECDSA P-256 signature (r ‖ s, 64 bytes) with SHA-256 over
// "qx-package-v1\n" ‖ object key ‖ "\n" ‖ package bytes, kept as the object "<key>.sig".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/crypto.h"

namespace qx {

constexpr size_t kSignatureSize = 64;

// The signed message for a package stored under `object_key`.
std::vector<uint8_t> SignedPackageMessage(const std::string& object_key, const uint8_t* package, size_t size);

// True only when `public_key_base64` decodes to a 65-byte uncompressed P-256 point and
// `signature` is a valid 64-byte signature of the package under `object_key`.
bool VerifyPackageSignature(const std::string& public_key_base64, const std::string& object_key,
                            const uint8_t* package, size_t size, const uint8_t* signature,
                            size_t signature_size);

// True when `public_key_base64` decodes to a 65-byte uncompressed point on the P-256 curve.
bool IsUsablePublicKey(const std::string& public_key_base64);

// "sha256:" and the first 16 hex digits of the SHA-256 of the decoded public key, naming the
// configured key in update.log without showing it; "none" when it does not decode.
std::string PublicKeyFingerprint(const std::string& public_key_base64);

// The text that precedes the package bytes in the signed message of `object_key`.
std::string SignedMessagePrefix(const std::string& object_key);

// True when `public_key_base64` decodes to a 65-byte uncompressed P-256 point and `signature`
// is a valid 64-byte signature of the message whose SHA-256 digest is `message_digest`.
bool VerifyPackageSignatureDigest(const std::string& public_key_base64,
                                  const platform::Sha256Digest& message_digest, const uint8_t* signature,
                                  size_t signature_size);

}  // namespace qx
