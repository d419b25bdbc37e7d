// Package signing for the publisher's tools: ECDSA P-256 key pairs kept as PEM files, and
// signatures as r ‖ s (32 bytes each, big-endian). The updater only verifies (crypto.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/status.h"

namespace qx::platform {

using EcdsaP256Signature = std::array<uint8_t, 64>;

// Makes a new key pair and writes the private key to `pem_path` (PKCS#8 PEM, readable by its
// owner only). Refuses to replace an existing file. `public_point` receives the 65-byte
// uncompressed point (0x04 ‖ X ‖ Y).
Status GenerateSigningKey(const std::string& pem_path, std::vector<uint8_t>* public_point);

// The 65-byte uncompressed public point of the P-256 private key in `pem_path`.
Status SigningKeyPublicPoint(const std::string& pem_path, std::vector<uint8_t>* public_point);

// Signs SHA-256(message) with the P-256 private key in `pem_path`.
Status SignEcdsaP256(const std::string& pem_path, const uint8_t* message, size_t message_size,
                     EcdsaP256Signature* signature);

}  // namespace qx::platform
