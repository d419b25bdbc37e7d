#include "package/signature.h"

#include <cstring>

#include "platform/base64.h"
#include "platform/crypto.h"

namespace qx {
namespace {

constexpr char kMessagePrefix[] = "qx-package-v1\n";
constexpr size_t kPublicPointSize = 65;  // 0x04 ‖ X ‖ Y

}  // namespace

std::vector<uint8_t> SignedPackageMessage(const std::string& object_key, const uint8_t* package,
                                          size_t size) {
  // The array's size counts its terminating zero, which must stay out of the signed bytes: 14
  // characters are copied, not 15.
  const size_t prefixSize = sizeof kMessagePrefix - 1;
  std::vector<uint8_t> message(prefixSize + object_key.size() + 1 + size);
  uint8_t* out = message.data();
  std::memcpy(out, kMessagePrefix, prefixSize);
  out += prefixSize;
  std::memcpy(out, object_key.data(), object_key.size());
  out += object_key.size();
  *out++ = '\n';
  // An empty package may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (size > 0) std::memcpy(out, package, size);
  return message;
}

std::string SignedMessagePrefix(const std::string& object_key) { return kMessagePrefix + object_key + "\n"; }

bool VerifyPackageSignatureDigest(const std::string& public_key_base64,
                                  const platform::Sha256Digest& message_digest, const uint8_t* signature,
                                  size_t signature_size) {
  std::vector<uint8_t> point;
  if (!DecodeBase64(public_key_base64, &point)) return false;
  if (point.size() != kPublicPointSize || point[0] != 0x04) return false;
  if (signature == nullptr || signature_size != kSignatureSize) return false;
  return platform::VerifyEcdsaP256Digest(point.data(), point.size(), message_digest, signature,
                                         signature_size);
}

bool VerifyPackageSignature(const std::string& public_key_base64, const std::string& object_key,
                            const uint8_t* package, size_t size, const uint8_t* signature,
                            size_t signature_size) {
  std::vector<uint8_t> point;
  if (!DecodeBase64(public_key_base64, &point)) return false;
  if (point.size() != kPublicPointSize || point[0] != 0x04) return false;
  if (signature == nullptr || signature_size != kSignatureSize) return false;
  // This holds a second full copy of the package while it is verified; the digest route avoids
  // that.
  const std::vector<uint8_t> message = SignedPackageMessage(object_key, package, size);
  return platform::VerifyEcdsaP256(point.data(), point.size(), message.data(), message.size(), signature,
                                   signature_size);
}

bool IsUsablePublicKey(const std::string& public_key_base64) {
  std::vector<uint8_t> point;
  return DecodeBase64(public_key_base64, &point) && platform::IsP256PublicPoint(point.data(), point.size());
}

std::string PublicKeyFingerprint(const std::string& public_key_base64) {
  std::vector<uint8_t> point;
  if (!DecodeBase64(public_key_base64, &point) || point.empty()) return "none";
  const platform::Sha256Digest digest = platform::Sha256(point.data(), point.size());
  static const char kHex[] = "0123456789abcdef";
  std::string text = "sha256:";
  for (size_t i = 0; i < 8; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0xF]);
  }
  return text;
}

}  // namespace qx
