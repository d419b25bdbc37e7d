// SHA-256, HMAC-SHA1, HMAC-SHA256 and ECDSA P-256 verification through CNG (BCrypt).
#include <windows.h>
// after windows.h, which it needs
#include <bcrypt.h>

#include <cstring>
#include <vector>

#include "platform/crypto.h"

namespace qx::platform {
namespace {

constexpr size_t kPointSize = 65;
constexpr size_t kScalarSize = 32;

bool Succeeded(NTSTATUS status) { return status >= 0; }

// The algorithm providers, opened once for the life of the process (they are thread-safe).
struct Providers {
  BCRYPT_ALG_HANDLE sha256 = nullptr;
  BCRYPT_ALG_HANDLE md5 = nullptr;
  BCRYPT_ALG_HANDLE hmacSha1 = nullptr;
  BCRYPT_ALG_HANDLE hmacSha256 = nullptr;
  BCRYPT_ALG_HANDLE ecdsaP256 = nullptr;

  Providers() {
    if (!Succeeded(BCryptOpenAlgorithmProvider(&sha256, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
      sha256 = nullptr;
    if (!Succeeded(BCryptOpenAlgorithmProvider(&md5, BCRYPT_MD5_ALGORITHM, nullptr, 0))) md5 = nullptr;
    if (!Succeeded(BCryptOpenAlgorithmProvider(&hmacSha1, BCRYPT_SHA1_ALGORITHM, nullptr,
                                               BCRYPT_ALG_HANDLE_HMAC_FLAG))) {
      hmacSha1 = nullptr;
    }
    if (!Succeeded(BCryptOpenAlgorithmProvider(&hmacSha256, BCRYPT_SHA256_ALGORITHM, nullptr,
                                               BCRYPT_ALG_HANDLE_HMAC_FLAG))) {
      hmacSha256 = nullptr;
    }
    if (!Succeeded(BCryptOpenAlgorithmProvider(&ecdsaP256, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0))) {
      ecdsaP256 = nullptr;
    }
  }
};

const Providers& TheProviders() {
  static const Providers providers;
  return providers;
}

// Feeds `data` to `hash` in pieces that fit the ULONG length of BCryptHashData.
bool HashData(BCRYPT_HASH_HANDLE hash, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ULONG chunk = size > (1u << 30) ? (1u << 30) : static_cast<ULONG>(size);
    if (!Succeeded(BCryptHashData(hash, const_cast<uint8_t*>(data), chunk, 0))) return false;
    data += chunk;
    size -= chunk;
  }
  return true;
}

// Hashes `data` with `algorithm`, keyed by `secret` for an HMAC; false on any failure.
bool Digest(BCRYPT_ALG_HANDLE algorithm, const uint8_t* secret, size_t secret_size, const uint8_t* data,
            size_t size, uint8_t* digest, ULONG digest_size) {
  if (algorithm == nullptr) return false;
  static uint8_t empty = 0;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!Succeeded(BCryptCreateHash(algorithm, &hash, nullptr, 0,
                                  const_cast<uint8_t*>(secret ? secret : &empty),
                                  static_cast<ULONG>(secret_size), 0))) {
    return false;
  }
  const bool ok = HashData(hash, data, size) && Succeeded(BCryptFinishHash(hash, digest, digest_size, 0));
  BCryptDestroyHash(hash);
  return ok;
}

}  // namespace

Sha256Digest Sha256(const uint8_t* data, size_t size) {
  Sha256Digest digest{};
  Digest(TheProviders().sha256, nullptr, 0, data, size, digest.data(), static_cast<ULONG>(digest.size()));
  return digest;
}

Md5Digest Md5(const uint8_t* data, size_t size) {
  Md5Digest digest{};
  Digest(TheProviders().md5, nullptr, 0, data, size, digest.data(), static_cast<ULONG>(digest.size()));
  return digest;
}

Sha1Digest HmacSha1(const std::string& key, const std::string& message) {
  Sha1Digest digest{};
  Digest(TheProviders().hmacSha1, reinterpret_cast<const uint8_t*>(key.data()), key.size(),
         reinterpret_cast<const uint8_t*>(message.data()), message.size(), digest.data(),
         static_cast<ULONG>(digest.size()));
  return digest;
}

Sha256Digest HmacSha256(const std::string& key, const std::string& message) {
  Sha256Digest digest{};
  Digest(TheProviders().hmacSha256, reinterpret_cast<const uint8_t*>(key.data()), key.size(),
         reinterpret_cast<const uint8_t*>(message.data()), message.size(), digest.data(),
         static_cast<ULONG>(digest.size()));
  return digest;
}

// One hash object for the hasher's life; CNG lets a finished hash object be used again only from
// Windows 8 on (the reusable flag), so Finish destroys it and creates the next one.
struct Sha256Hasher::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool failed = false;  // a piece could not be hashed: the digest is all zero, as Sha256's would be

  void Start() {
    failed = false;
    const BCRYPT_ALG_HANDLE algorithm = TheProviders().sha256;
    if (algorithm == nullptr || !Succeeded(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
      hash = nullptr;
    }
  }
  void Stop() {
    if (hash != nullptr) BCryptDestroyHash(hash);
    hash = nullptr;
  }
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) { state_->Start(); }

Sha256Hasher::~Sha256Hasher() { state_->Stop(); }

void Sha256Hasher::Update(const uint8_t* data, size_t size) {
  if (state_->hash == nullptr || state_->failed || size == 0) return;
  if (!HashData(state_->hash, data, size)) state_->failed = true;
}

Sha256Digest Sha256Hasher::Finish() {
  Sha256Digest digest{};
  if (state_->hash != nullptr && !state_->failed &&
      !Succeeded(BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0))) {
    digest.fill(0);
  }
  state_->Stop();
  state_->Start();
  return digest;
}

namespace {

// The key of a public point, or null for a malformed one or a point that is not on the curve
// (the import refuses it).
BCRYPT_KEY_HANDLE ImportPublicPoint(const uint8_t* public_point, size_t point_size) {
  if (public_point == nullptr || point_size != kPointSize || public_point[0] != 0x04) return nullptr;
  const BCRYPT_ALG_HANDLE algorithm = TheProviders().ecdsaP256;
  if (algorithm == nullptr) return nullptr;
  // The public key blob: its header, then X and Y as they stand in the point.
  std::vector<uint8_t> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 2 * kScalarSize);
  BCRYPT_ECCKEY_BLOB header{};
  header.dwMagic = BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
  header.cbKey = kScalarSize;
  std::memcpy(blob.data(), &header, sizeof header);
  std::memcpy(blob.data() + sizeof header, public_point + 1, 2 * kScalarSize);
  BCRYPT_KEY_HANDLE key = nullptr;
  if (!Succeeded(BCryptImportKeyPair(algorithm, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key, blob.data(),
                                     static_cast<ULONG>(blob.size()), 0))) {
    return nullptr;
  }
  return key;
}

}  // namespace

bool IsP256PublicPoint(const uint8_t* public_point, size_t point_size) {
  BCRYPT_KEY_HANDLE key = ImportPublicPoint(public_point, point_size);
  if (key == nullptr) return false;
  BCryptDestroyKey(key);
  return true;
}

bool VerifyEcdsaP256Digest(const uint8_t* public_point, size_t point_size, const Sha256Digest& digest,
                           const uint8_t* signature, size_t signature_size) {
  if (signature == nullptr || signature_size != 2 * kScalarSize) return false;
  BCRYPT_KEY_HANDLE key = ImportPublicPoint(public_point, point_size);
  if (key == nullptr) return false;
  const NTSTATUS verified = BCryptVerifySignature(
      key, nullptr, const_cast<uint8_t*>(digest.data()), static_cast<ULONG>(digest.size()),
      const_cast<uint8_t*>(signature), static_cast<ULONG>(signature_size), 0);
  BCryptDestroyKey(key);
  return Succeeded(verified);
}

bool VerifyEcdsaP256(const uint8_t* public_point, size_t point_size, const uint8_t* message,
                     size_t message_size, const uint8_t* signature, size_t signature_size) {
  // The cheap shape checks first, so that a malformed key or signature costs no hashing.
  if (public_point == nullptr || point_size != kPointSize || public_point[0] != 0x04) return false;
  if (signature == nullptr || signature_size != 2 * kScalarSize) return false;
  return VerifyEcdsaP256Digest(public_point, point_size, Sha256(message, message_size), signature,
                               signature_size);
}

}  // namespace qx::platform
