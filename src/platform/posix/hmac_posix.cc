// HMAC-SHA1 and HMAC-SHA256 over OpenSSL libcrypto.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/crypto.h"

namespace qx::platform {

// Both lengths are passed explicitly, so zero bytes inside the key or message count like others.
// HMAC takes the key length as an int, hence the cast.
Sha1Digest HmacSha1(const std::string& key, const std::string& message) {
  Sha1Digest digest{};
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(), &length);
  return digest;
}

Sha256Digest HmacSha256(const std::string& key, const std::string& message) {
  Sha256Digest digest{};
  unsigned int length = 0;
  // Writes the 32 bytes straight into the digest; the reported length is not used.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(), &length);
  return digest;
}

}  // namespace qx::platform
