/*
 * Checks that a package signature is accepted for exactly the key, object key and bytes it was
 * made for, and refused otherwise. SetUp writes a fresh signing key into a temporary directory,
 * fills a package and signs it, and each test starts from that valid set. The helpers pass through
 * the same calls for signing and verifying, so a refusal test only has to swap one argument.
 */
#include "package/signature.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/base64.h"
#include "platform/signing.h"
#include "support/temp_dir.h"

namespace qx {
namespace {

class PackageSignature : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(NewKey("signer.pem", &publicKey_));
    package_.assign(5000, 0);
    // A fixed pattern that wraps at 256: 7, 38, 69 and so on, reaching 255 at index 8 and 30 at
    // index 9.
    for (size_t k = 0; k < package_.size(); ++k) package_[k] = static_cast<uint8_t>(k * 31 + 7);
    ASSERT_TRUE(Sign("qx/2/6.0.BIN", package_, &signature_));
  }

  // The private key stays in the named file, and only the public point comes back, as base64. On
  // failure publicKey is left untouched.
  bool NewKey(const std::string& name, std::string* publicKey) {
    std::vector<uint8_t> point;
    if (!platform::GenerateSigningKey((dir_.path() / name).string(), &point).ok()) return false;
    *publicKey = EncodeBase64(point.data(), point.size());
    return true;
  }
  // Signs with signer.pem whatever the object key, so a signature by another key cannot be made
  // through this helper.
  bool Sign(const std::string& key, const std::vector<uint8_t>& package, platform::EcdsaP256Signature* out) {
    const std::vector<uint8_t> message = SignedPackageMessage(key, package.data(), package.size());
    return platform::SignEcdsaP256((dir_.path() / "signer.pem").string(), message.data(), message.size(), out)
        .ok();
  }
  bool Verify(const std::string& publicKey, const std::string& key, const std::vector<uint8_t>& package,
              const std::vector<uint8_t>& signature) {
    return VerifyPackageSignature(publicKey, key, package.data(), package.size(), signature.data(),
                                  signature.size());
  }
  std::vector<uint8_t> SignatureBytes() const { return {signature_.begin(), signature_.end()}; }

  testing::TempDir dir_;
  std::string publicKey_;
  std::vector<uint8_t> package_;
  platform::EcdsaP256Signature signature_{};
};

TEST_F(PackageSignature, MessageIsPrefixKeyNewlinePackage) {
  // Three package bytes are enough to show the layout: 14 bytes of prefix with its newline, 7 of
  // key, 1 newline and 3 of package make 25. Having the object key inside the message ties a
  // signature to one object.
  const std::vector<uint8_t> message = SignedPackageMessage("k/1.BIN", package_.data(), 3);
  const std::string expected =
      std::string("qx-package-v1\nk/1.BIN\n") + std::string(package_.begin(), package_.begin() + 3);
  EXPECT_EQ(std::string(message.begin(), message.end()), expected);
}

TEST_F(PackageSignature, AcceptsTheSignedPackage) {
  EXPECT_TRUE(Verify(publicKey_, "qx/2/6.0.BIN", package_, SignatureBytes()));
  std::vector<uint8_t> point;
  // The public point read back from the key file must equal the one returned when the key was
  // generated.
  ASSERT_TRUE(platform::SigningKeyPublicPoint((dir_.path() / "signer.pem").string(), &point).ok());
  EXPECT_EQ(EncodeBase64(point.data(), point.size()), publicKey_);
}

TEST_F(PackageSignature, RefusesEverythingElse) {
  std::vector<uint8_t> tamperedPackage = package_;
  tamperedPackage[4321] ^= 0x01;
  std::vector<uint8_t> tamperedSignature = SignatureBytes();
  tamperedSignature[40] ^= 0x80;
  std::string otherKey;
  ASSERT_TRUE(NewKey("other.pem", &otherKey));
  std::vector<uint8_t> longer = SignatureBytes();
  longer.push_back(0);

  struct Case {
    std::string name;
    std::string publicKey;
    std::string objectKey;
    std::vector<uint8_t> package;
    std::vector<uint8_t> signature;
  };
  // Each case departs from the valid set in one argument. The shortened public key keeps 84
  // characters, 21 whole base64 groups, so it still decodes, but to 63 bytes, fewer than the 64
  // that two P-256 coordinates take. The overlong signature is the valid one plus a zero byte, so
  // the length must match exactly.
  const std::vector<Case> cases = {
      {"tampered package", publicKey_, "qx/2/6.0.BIN", tamperedPackage, SignatureBytes()},
      {"tampered signature", publicKey_, "qx/2/6.0.BIN", package_, tamperedSignature},
      {"another object key", publicKey_, "qx/2/5.9.BIN", package_, SignatureBytes()},
      {"wrong public key", otherKey, "qx/2/6.0.BIN", package_, SignatureBytes()},
      {"no public key", "", "qx/2/6.0.BIN", package_, SignatureBytes()},
      {"public key not base64", "not a key!", "qx/2/6.0.BIN", package_, SignatureBytes()},
      {"public key cut short", publicKey_.substr(0, 84), "qx/2/6.0.BIN", package_, SignatureBytes()},
      {"signature too long", publicKey_, "qx/2/6.0.BIN", package_, longer},
      {"empty signature", publicKey_, "qx/2/6.0.BIN", package_, {}},
      {"zero signature", publicKey_, "qx/2/6.0.BIN", package_, std::vector<uint8_t>(64, 0)},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(Verify(c.publicKey, c.objectKey, c.package, c.signature)) << c.name;
}

TEST_F(PackageSignature, KeyGenerationDoesNotReplaceAFile) {
  std::string key;
  // SetUp has already created signer.pem, so generating a key under that name must fail.
  EXPECT_FALSE(NewKey("signer.pem", &key));
}

}  // namespace
}  // namespace qx
