// Our ECB/PKCS#7 layer against OpenSSL's for every message length from 0 to 300 bytes, with
// a different key for each length; OpenSSL serves only as the reference here.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "settings/cipher_context.h"
#include "test_bytes.h"

namespace qx {
namespace {

// Encrypts each message with both implementations, compares the bytes, then decrypts OpenSSL's
// output with our layer to get the message back. Both sides work in two steps: the update writes
// whole blocks and the final call writes the padded one directly behind them, so the two counts
// together give the true length. A 20-byte message gives 16 + 16 = 32 bytes, which is why buffers
// get 16 spare bytes before being cut to size.
std::vector<uint8_t> OpenSslEncrypt(const std::vector<uint8_t>& key, const std::vector<uint8_t>& plain) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                          EVP_CIPHER_CTX_free);
  std::vector<uint8_t> out(plain.size() + 16);
  int updated = 0;
  int finished = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(context.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr), 1);
  EXPECT_EQ(
      EVP_EncryptUpdate(context.get(), out.data(), &updated, plain.data(), static_cast<int>(plain.size())),
      1);
  EXPECT_EQ(EVP_EncryptFinal_ex(context.get(), out.data() + updated, &finished), 1);
  out.resize(static_cast<size_t>(updated + finished));
  return out;
}

TEST(CipherAgainstOpenSsl, EcbPkcs7AgreesForMessagesUpTo300Bytes) {
  for (size_t length = 0; length <= 300; ++length) {
    SCOPED_TRACE(length);
    // Key seeds run from 1000 to 1300 and message seeds from 0 to 300, so the two never share one.
    std::vector<uint8_t> key = testing::Pattern(16, static_cast<uint32_t>(1000 + length));
    std::vector<uint8_t> plain = testing::Pattern(length, static_cast<uint32_t>(length));

    CipherContext context;
    InitEncryptContext(&context, key.data());
    std::vector<uint8_t> ours(length + 16);
    size_t updated = 0;
    size_t finished = 0;
    ASSERT_EQ(EncryptUpdate(&context, plain.data(), plain.size(), ours.data(), &updated), 0);
    ASSERT_EQ(EncryptFinal(&context, ours.data() + updated, &finished), 0);
    ours.resize(updated + finished);
    std::vector<uint8_t> reference = OpenSslEncrypt(key, plain);
    ASSERT_EQ(ours, reference);

    CipherContext back;
    InitDecryptContext(&back, key.data());
    std::vector<uint8_t> decrypted(reference.size() + 2);
    // The counts are reused because the encrypted vector has already been cut to size. For 20
    // bytes the update now gives 16 and the final call 4.
    ASSERT_EQ(DecryptUpdate(&back, reference.data(), reference.size(), decrypted.data(), &updated), 0);
    ASSERT_EQ(DecryptFinal(&back, decrypted.data() + updated, &finished), 0);
    decrypted.resize(updated + finished);
    ASSERT_EQ(decrypted, plain);
  }
}

}  // namespace
}  // namespace qx
