// SHA-256 and ECDSA P-256 verification with OpenSSL libcrypto.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

#include "openssl_ptr.h"
#include "platform/crypto.h"

namespace qx::platform {
namespace {

// The marker byte 0x04, then X and Y of 32 bytes each: 1 + 32 + 32 = 65.
constexpr size_t kPointSize = 65;
constexpr size_t kScalarSize = 32;

// A P-256 public key from its uncompressed point; null when the point is not on the curve.
PkeyPtr PublicKeyFromPoint(const uint8_t* point, size_t size) {
  ParamBuildPtr build(OSSL_PARAM_BLD_new());
  if (!build) return nullptr;
  char group[] = "prime256v1";
  // A length of 0 makes OpenSSL measure the group name itself. The builder keeps pointers to the
  // name and the point rather than copies, so both must stay alive until OSSL_PARAM_BLD_to_param
  // has run.
  if (OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point, size) != 1) {
    return nullptr;
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(build.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return nullptr;
  // Takes ownership before the curve check, so a point that fails it has its key freed on return.
  PkeyPtr owned(key);
  // fromdata accepts any octets; make sure the point is really on the curve.
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return owned;
}

// r ‖ s as the DER structure that OpenSSL verifies.
std::vector<uint8_t> DerSignature(const uint8_t* signature) {
  EcdsaSigPtr sig(ECDSA_SIG_new());
  if (!sig) return {};
  BIGNUM* r = BN_bin2bn(signature, kScalarSize, nullptr);
  BIGNUM* s = BN_bin2bn(signature + kScalarSize, kScalarSize, nullptr);
  // ECDSA_SIG_set0 takes over r and s only when it succeeds. On failure both still belong to this
  // function, and BN_free accepts the null one.
  if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return {};
  }
  // The first call only measures. The length varies because a DER integer drops leading zero bytes
  // and gains one when its top bit is set: at most 2 + 2 * (2 + 33) = 72 bytes.
  const int size = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (size <= 0) return {};
  std::vector<uint8_t> der(static_cast<size_t>(size));
  // i2d_ECDSA_SIG moves the pointer it is given past the bytes written, so it gets a copy.
  uint8_t* out = der.data();
  if (i2d_ECDSA_SIG(sig.get(), &out) != size) return {};
  return der;
}

}  // namespace

Sha256Digest Sha256(const uint8_t* data, size_t size) {
  Sha256Digest digest{};
  unsigned int digestSize = 0;
  static const uint8_t kEmpty = 0;
  // With size 0 the data pointer is not used, so a null one is fine for an empty message.
  EVP_Digest(size > 0 ? data : &kEmpty, size, digest.data(), &digestSize, EVP_sha256(), nullptr);
  return digest;
}

Md5Digest Md5(const uint8_t* data, size_t size) {
  Md5Digest digest{};
  unsigned int digestSize = 0;
  static const uint8_t kEmpty = 0;
  EVP_Digest(size > 0 ? data : &kEmpty, size, digest.data(), &digestSize, EVP_md5(), nullptr);
  return digest;
}

// Start serves both the constructor and Finish, so one context is initialised again for each
// message instead of being allocated anew.
struct Sha256Hasher::State {
  MdCtxPtr context{EVP_MD_CTX_new()};
  void Start() {
    if (context) EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  }
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) { state_->Start(); }

Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::Update(const uint8_t* data, size_t size) {
  // Pieces are hashed as one run of bytes: "ab" then "c" gives the digest of "abc".
  if (state_->context && size > 0) EVP_DigestUpdate(state_->context.get(), data, size);
}

Sha256Digest Sha256Hasher::Finish() {
  Sha256Digest digest{};
  unsigned int digestSize = 0;
  if (state_->context) EVP_DigestFinal_ex(state_->context.get(), digest.data(), &digestSize);
  // A finalised context takes no more data until it is initialised again; this readies the hasher
  // for the next message.
  state_->Start();
  return digest;
}

bool IsP256PublicPoint(const uint8_t* public_point, size_t point_size) {
  return PublicKeyFromPoint(public_point, point_size) != nullptr;
}

bool VerifyEcdsaP256Digest(const uint8_t* public_point, size_t point_size, const Sha256Digest& digest,
                           const uint8_t* signature, size_t signature_size) {
  // The size is compared before the first byte is read, so an empty point is never dereferenced.
  if (public_point == nullptr || point_size != kPointSize || public_point[0] != 0x04) return false;
  if (signature == nullptr || signature_size != 2 * kScalarSize) return false;
  auto key = PublicKeyFromPoint(public_point, point_size);
  if (!key) return false;
  const std::vector<uint8_t> der = DerSignature(signature);
  if (der.empty()) return false;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) {
    return false;
  }
  // The digest goes in as it is and is not hashed again. A mismatch gives 0 and an error may give
  // a negative value, so only 1 counts as verified.
  return EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size()) == 1;
}

bool VerifyEcdsaP256(const uint8_t* public_point, size_t point_size, const uint8_t* message,
                     size_t message_size, const uint8_t* signature, size_t signature_size) {
  return VerifyEcdsaP256Digest(public_point, point_size, Sha256(message, message_size), signature,
                               signature_size);
}

}  // namespace qx::platform
