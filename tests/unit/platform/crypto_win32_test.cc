// The CNG hasher that takes a message in pieces, and the signature check on its digest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto.h"

namespace qx::platform {
namespace {

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  // Stops before an unpaired last digit, so a string of odd length loses it.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Writes lower-case digits because the expected digests are lower-case and are compared as text.
std::string ToHex(const Sha256Digest& digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : digest) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0xF]);
  }
  return hex;
}

// The pointer goes into the string's own bytes, so it holds only while the string lives unchanged.
const uint8_t* Bytes(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

TEST(Sha256HasherTest, PiecesOfAnySizeGiveTheStandardDigests) {
  struct Case {
    std::string message;
    size_t piece;  // the size of each Update
    const char* digest;
  };
  // These are 56 bytes. With the padding byte and the 8-byte length they come to 65, one more than
  // a block holds, so the hash runs over two blocks.
  const std::string kTwoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const Case cases[] = {
      {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {kTwoBlocks, 7, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {kTwoBlocks, 64, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), 65536, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string(1000000, 'a'), 999, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    Sha256Hasher hasher;
    // The last piece is cut to what is left: 1000000 bytes in pieces of 999 make 1001 full pieces
    // and one of a single byte. The empty message gets no Update at all, just Finish.
    for (size_t at = 0; at < c.message.size(); at += c.piece) {
      hasher.Update(Bytes(c.message) + at, std::min(c.piece, c.message.size() - at));
    }
    EXPECT_EQ(ToHex(hasher.Finish()), c.digest) << c.message.size() << " bytes in pieces of " << c.piece;
  }
}

TEST(Sha256HasherTest, AMessageSplitAnywhereHashesAsInOnePiece) {
  std::string message(5000, '\0');
  // Without k / 7 the bytes would repeat every 256; with it, blocks that far apart differ, so
  // mixing them up would change the digest.
  for (size_t k = 0; k < message.size(); ++k) message[k] = static_cast<char>(k * 31 + k / 7);
  const Sha256Digest whole = Sha256(Bytes(message), message.size());
  // One split at the edges of the 64-byte blocks and off them, and an empty piece on the way.
  for (size_t split : {size_t{0}, size_t{1}, size_t{55}, size_t{56}, size_t{63}, size_t{64}, size_t{65},
                       size_t{4095}, size_t{4999}, size_t{5000}}) {
    Sha256Hasher hasher;
    hasher.Update(Bytes(message), split);
    // Split 0 makes the first piece empty as well, and split 5000 the last, where the pointer
    // stands at the end of the message and nothing may be read.
    hasher.Update(Bytes(message) + split, 0);
    hasher.Update(Bytes(message) + split, message.size() - split);
    EXPECT_EQ(hasher.Finish(), whole) << "split at " << split;
  }
}

TEST(Sha256HasherTest, FinishStartsANewMessage) {
  const std::string first = "the first message";
  const std::string second = "abc";
  // One hasher serves all three messages, with no reset call between them: Finish has to return
  // the digest and also clear the state.
  Sha256Hasher hasher;
  hasher.Update(Bytes(first), first.size());
  EXPECT_EQ(hasher.Finish(), Sha256(Bytes(first), first.size()));
  hasher.Update(Bytes(second), second.size());
  EXPECT_EQ(ToHex(hasher.Finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
      << "nothing of the first message is left";
  // No Update came since the last Finish, so a digest kept from "abc" would show here.
  EXPECT_EQ(ToHex(hasher.Finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")
      << "a finish with nothing given is the empty message";
}

// The fixed P-256 key and signature of crypto_test.cc, made by another implementation.
const char kPoint[] =
    "04b8a5f9edafcee7d4f33cec04ae3638ff3e2afbf52d8c4de363969bebd10ad4ddd628955015908c3aae9af35f82f1ad52d8b350"
    "c7f99f7042"
    "06ed664117269f1a";
const char kSignature[] =
    "1fddb0feec003c345f5ab499ed7a03ca9c26b51689aa0750c96453c72ab23d92"
    "68e2bd2cdbf2c58c82895afb968f022514108e502c94d001862c89245b0478c0";
const std::string kMessage = "Quarrytone package 2.6.0";

TEST(EcdsaP256DigestTest, TheDigestOfTheSignedMessageVerifiesAsTheMessageDoes) {
  const std::vector<uint8_t> point = FromHex(kPoint);
  const std::vector<uint8_t> signature = FromHex(kSignature);
  Sha256Hasher hasher;
  // Hashing in two pieces, 10 bytes and the rest, ties the hasher's result to the check on the
  // whole message.
  hasher.Update(Bytes(kMessage), 10);
  hasher.Update(Bytes(kMessage) + 10, kMessage.size() - 10);
  const Sha256Digest digest = hasher.Finish();
  // An assertion, since the digest form has nothing to be compared with unless the key, message
  // and signature verify in the plain form.
  ASSERT_TRUE(VerifyEcdsaP256(point.data(), point.size(), Bytes(kMessage), kMessage.size(), signature.data(),
                              signature.size()));
  EXPECT_TRUE(VerifyEcdsaP256Digest(point.data(), point.size(), digest, signature.data(), signature.size()));

  struct Case {
    const char* what;
    std::vector<uint8_t> point;
    Sha256Digest digest;
    std::vector<uint8_t> signature;
  };
  // Each spoiled copy differs from the good value in one byte: the digest's last, one inside s
  // (bytes 32 to 63), the last of y, and the point's tag.
  Sha256Digest other_digest = digest;
  other_digest[31] ^= 0x01;
  std::vector<uint8_t> flipped = signature;
  flipped[40] ^= 0x01;
  std::vector<uint8_t> off_curve = point;
  off_curve[64] ^= 0x01;
  std::vector<uint8_t> compressed_tag = point;
  compressed_tag[0] = 0x02;
  // Each row spoils one of the three inputs and keeps the other two good, so no refusal can come
  // from a second fault.
  const Case refused[] = {
      {"another digest", point, other_digest, signature},
      {"a changed signature", point, digest, flipped},
      {"r = s = 0", point, digest, std::vector<uint8_t>(64, 0)},
      {"a short signature", point, digest, std::vector<uint8_t>(signature.begin(), signature.end() - 1)},
      {"a point off the curve", off_curve, digest, signature},
      {"not an uncompressed point", compressed_tag, digest, signature},
      {"a short point", std::vector<uint8_t>(point.begin(), point.end() - 1), digest, signature},
  };
  for (const Case& c : refused) {
    // Sizes are taken from the vectors, so the short rows really pass 63 and 64 bytes where 64 and
    // 65 are right.
    EXPECT_FALSE(VerifyEcdsaP256Digest(c.point.data(), c.point.size(), c.digest, c.signature.data(),
                                       c.signature.size()))
        << c.what;
  }
}

}  // namespace
}  // namespace qx::platform
