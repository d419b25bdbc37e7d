// Key pairs and signatures with OpenSSL libcrypto.
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "openssl_ptr.h"
#include "platform/signing.h"

namespace qx::platform {
namespace {

// Size in bytes of each of r and s on P-256; a signature is the two side by side, 64 bytes.
constexpr size_t kScalarSize = 32;

struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};

// Being an elliptic-curve key is not enough, since other curves share that type. The group name
// decides, and OpenSSL calls P-256 "prime256v1".
bool IsP256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) != 1) {
    return false;
  }
  return std::strcmp(group, "prime256v1") == 0;
}

Status LoadPrivateKey(const std::string& pem_path, PkeyPtr* key) {
  std::unique_ptr<FILE, FileClose> file(std::fopen(pem_path.c_str(), "rb"));
  if (!file) {
    // A missing file has a status of its own, so a caller can tell "no key yet" from a key that
    // cannot be opened.
    return errno == ENOENT ? Status::NotFound("no key file " + pem_path)
                           : Status::IoError("cannot open " + pem_path + ": " + std::strerror(errno));
  }
  key->reset(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  if (!*key) return Status::IoError(pem_path + " holds no readable private key");
  if (!IsP256(key->get())) return Status::Unsupported(pem_path + " is not an ECDSA P-256 key");
  return Status::Ok();
}

// Expects the uncompressed form: the byte 0x04, then 32 bytes each of X and Y, 65 in all. A
// compressed point has 33 bytes and is rejected, so callers set the conversion format first.
Status PublicPointOf(EVP_PKEY* key, std::vector<uint8_t>* point) {
  point->assign(65, 0);
  size_t size = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point->data(), point->size(), &size) !=
          1 ||
      size != 65 || (*point)[0] != 0x04) {
    return Status::IoError("cannot read the public point of the key");
  }
  return Status::Ok();
}

}  // namespace

Status GenerateSigningKey(const std::string& pem_path, std::vector<uint8_t>* public_point) {
  PkeyPtr key(EVP_EC_gen("prime256v1"));
  if (!key) return Status::IoError("cannot generate a P-256 key");
  // The uncompressed form is what the public point is published as.
  EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                 OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED);
  // Read before the file is created, so a failure here leaves nothing on disk.
  Status status = PublicPointOf(key.get(), public_point);
  if (!status.ok()) return status;

  // O_EXCL makes the call fail when the file exists, so an existing key is not overwritten. Mode
  // 0600 limits the file to its owner from the moment it appears.
  const int fd = ::open(pem_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Status::IoError("cannot create " + pem_path + ": " + std::strerror(errno));
  }
  // Once fdopen succeeds the stream owns the descriptor; only the failure branch closes it
  // directly.
  std::unique_ptr<FILE, FileClose> file(::fdopen(fd, "wb"));
  if (!file) {
    ::close(fd);
    ::unlink(pem_path.c_str());
    return Status::IoError("cannot write " + pem_path);
  }
  // The order matters: fflush moves stdio's buffer to the kernel, and only then can fsync put it
  // on disk.
  const bool written =
      PEM_write_PrivateKey(file.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
      std::fflush(file.get()) == 0 && ::fsync(fd) == 0;
  // fclose stands first so that the stream is closed even when writing failed. Any failure removes
  // the partial file, which would otherwise block the next attempt through O_EXCL.
  if (std::fclose(file.release()) != 0 || !written) {
    ::unlink(pem_path.c_str());
    return Status::IoError("cannot write " + pem_path);
  }
  return Status::Ok();
}

Status SigningKeyPublicPoint(const std::string& pem_path, std::vector<uint8_t>* public_point) {
  PkeyPtr key;
  Status status = LoadPrivateKey(pem_path, &key);
  if (!status.ok()) return status;
  // A key read from a file may carry the compressed form as its setting, which PublicPointOf would
  // reject.
  EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                 OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED);
  return PublicPointOf(key.get(), public_point);
}

// Signs the SHA-256 of the message. OpenSSL returns a DER structure of varying length, which is
// unpacked into the fixed form: r in bytes 0 to 31, s in bytes 32 to 63.
Status SignEcdsaP256(const std::string& pem_path, const uint8_t* message, size_t message_size,
                     EcdsaP256Signature* signature) {
  PkeyPtr key;
  Status status = LoadPrivateKey(pem_path, &key);
  if (!status.ok()) return status;

  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Gives an empty message a valid address to point at; no byte of it is read.
  static const uint8_t kEmpty = 0;
  size_t derSize = 0;
  // With no output buffer, EVP_DigestSign only reports the largest size the signature may take.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &derSize, message_size > 0 ? message : &kEmpty, message_size) != 1) {
    return Status::IoError("cannot sign");
  }
  std::vector<uint8_t> der(derSize);
  // Now derSize becomes the true length, which may be less than the buffer's, so the parser below
  // gets derSize and not der.size().
  if (EVP_DigestSign(ctx.get(), der.data(), &derSize, message_size > 0 ? message : &kEmpty, message_size) !=
      1) {
    return Status::IoError("cannot sign");
  }
  // d2i_ECDSA_SIG moves the pointer it is given, hence a separate variable.
  const uint8_t* in = der.data();
  EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(derSize)));
  if (!sig) return Status::IoError("cannot read the signature");
  // r and s still belong to sig and must not be freed here.
  const BIGNUM* r = ECDSA_SIG_get0_r(sig.get());
  const BIGNUM* s = ECDSA_SIG_get0_s(sig.get());
  // Pads with zeros on the left: an r that fits in 31 bytes gets one leading zero byte, so s still
  // starts at byte 32.
  if (BN_bn2binpad(r, signature->data(), kScalarSize) != static_cast<int>(kScalarSize) ||
      BN_bn2binpad(s, signature->data() + kScalarSize, kScalarSize) != static_cast<int>(kScalarSize)) {
    return Status::IoError("cannot encode the signature");
  }
  return Status::Ok();
}

}  // namespace qx::platform
