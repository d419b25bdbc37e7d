/*
 * Checks SHA-256, HMAC-SHA1 and ECDSA P-256 verification against fixed answers. The hash tests
 * turn each digest into lower-case hex and compare it with a known string. The signature test
 * decodes a fixed key and signature from hex, sees that they verify over kMessage, and then spoils
 * one input at a time, so a refusal can be put down to that one change.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qx::platform {
namespace {

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  // Takes two digits at a time; an odd last digit is dropped, and a pair with no hex digit makes
  // std::stoi throw.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

template <size_t N>
std::string ToHex(const std::array<uint8_t, N>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : bytes) {
    // High half first, so 0x1F gives "1f".
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0xF]);
  }
  return hex;
}

TEST(CryptoTest, Sha256MatchesTheStandardVectors) {
  struct Case {
    std::string message;
    const char* digest;
  };
  // The million letters fill exactly 15625 blocks of 64 bytes, so the padding needs a block of its
  // own.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToHex(Sha256(reinterpret_cast<const uint8_t*>(c.message.data()), c.message.size())), c.digest)
        << c.message.size() << " bytes";
  }
}

TEST(CryptoTest, HmacSha1MatchesTheStandardVectors) {
  struct Case {
    std::string key;
    std::string message;
    const char* digest;
  };
  const Case cases[] = {
      {"", "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      // A key longer than the hash block is hashed first.
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToHex(HmacSha1(c.key, c.message)), c.digest) << c.message;
}

// A fixed P-256 key and a signature made by another implementation over kMessage.
const char kPoint[] =
    "04b8a5f9edafcee7d4f33cec04ae3638ff3e2afbf52d8c4de363969bebd10ad4ddd628955015908c3aae9af35f82f1ad52d8b350"
    "c7f99f7042"
    "06ed664117269f1a";
// Holds r and then s, 32 bytes each, with no DER wrapping around them.
const char kSignature[] =
    "1fddb0feec003c345f5ab499ed7a03ca9c26b51689aa0750c96453c72ab23d92"
    "68e2bd2cdbf2c58c82895afb968f022514108e502c94d001862c89245b0478c0";
const std::string kMessage = "Quarrytone package 2.6.0";

bool Verify(const std::vector<uint8_t>& point, const std::string& message,
            const std::vector<uint8_t>& signature) {
  return VerifyEcdsaP256(point.data(), point.size(), reinterpret_cast<const uint8_t*>(message.data()),
                         message.size(), signature.data(), signature.size());
}

TEST(CryptoTest, EcdsaP256AcceptsAGoodSignatureOnly) {
  const std::vector<uint8_t> point = FromHex(kPoint);
  const std::vector<uint8_t> signature = FromHex(kSignature);
  // The good case comes first: without it, a verifier that refuses everything would pass the
  // checks below.
  EXPECT_TRUE(Verify(point, kMessage, signature));

  EXPECT_FALSE(Verify(point, kMessage + " ", signature)) << "another message";
  std::vector<uint8_t> flipped = signature;
  // Byte 40 lies in s, which takes bytes 32 to 63.
  flipped[40] ^= 0x01;
  EXPECT_FALSE(Verify(point, kMessage, flipped)) << "a changed signature";
  std::vector<uint8_t> zero(64, 0);
  EXPECT_FALSE(Verify(point, kMessage, zero)) << "r = s = 0";
  EXPECT_FALSE(Verify(point, kMessage, std::vector<uint8_t>(signature.begin(), signature.end() - 1)))
      << "a short signature";

  std::vector<uint8_t> off_curve = point;
  // The point is a tag byte, 32 bytes of x and 32 of y, so index 64 is the last byte of y.
  off_curve[64] ^= 0x01;
  EXPECT_FALSE(Verify(off_curve, kMessage, signature)) << "a point off the curve";
  std::vector<uint8_t> compressed_tag = point;
  // The tag 0x02 announces a compressed point, yet the length stays at 65 bytes; the tag itself
  // has to be checked.
  compressed_tag[0] = 0x02;
  EXPECT_FALSE(Verify(compressed_tag, kMessage, signature)) << "not an uncompressed point";
  EXPECT_FALSE(Verify(std::vector<uint8_t>(point.begin(), point.end() - 1), kMessage, signature))
      << "short point";
}

}  // namespace
}  // namespace qx::platform
