// AES-128 against the FIPS-197 and SP 800-38A vectors, and the ECB/PKCS#7 streaming layer
// at its edges: padding, partial blocks, shared buffers and the block it holds back.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "settings/aes128.h"
#include "settings/cipher_context.h"
#include "test_bytes.h"

namespace qx {
namespace {

using testing::FromHex;
using testing::Pattern;

// Tests the cipher from the bottom up: single blocks and key schedules against published answers,
// then whole messages through a CipherContext. A context is initialised for one direction, fed by
// any number of updates and closed by one final call, which adds the padding or checks and strips
// it. EncryptMessage and DecryptMessage wrap that sequence for the tests that don't need to see
// the steps. Where a test must look at or forge padding, it goes around the context and uses the
// block functions directly.
struct BlockVector {
  const char* key;
  const char* plain;
  const char* cipher;
};

// FIPS-197 appendices B and C.1, SP 800-38A F.1.1 (ECB-AES128), and the all-zero case.
const BlockVector kBlockVectors[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
     "3925841d02dc09fbdc118597196a0b32"},
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"2b7e151628aed2a6abf7158809cf4f3c", "6bc1bee22e409f96e93d7e117393172a",
     "3ad77bb40d7a3660a89ecaf32466ef97"},
    {"2b7e151628aed2a6abf7158809cf4f3c", "ae2d8a571e03ac9c9eb76fac45af8e51",
     "f5d3d58503b9699de785895a96fdbaaf"},
    {"2b7e151628aed2a6abf7158809cf4f3c", "30c81c46a35ce411e5fbc1191a0a52ef",
     "43b1cd7f598ece23881b00e3ed030688"},
    {"2b7e151628aed2a6abf7158809cf4f3c", "f69f2445df4f9b17ad2b417be66c3710",
     "7b0c785e27e8ad3f8223207104725dd4"},
    {"00000000000000000000000000000000", "00000000000000000000000000000000",
     "66e94bd4ef8a2c3b884cfa59ca342b2e"},
};

TEST(Aes128, KnownAnswerVectorsBothWays) {
  for (const BlockVector& v : kBlockVectors) {
    SCOPED_TRACE(v.plain);
    std::vector<uint8_t> key = FromHex(v.key);
    uint32_t encryptKeys[kAes128RoundKeyWords];
    uint32_t decryptKeys[kAes128RoundKeyWords];
    // Each direction needs its own schedule: DecryptBlock cannot run on the words made for
    // EncryptBlock.
    ExpandEncryptKey(key.data(), encryptKeys);
    ExpandDecryptKey(key.data(), decryptKeys);

    std::vector<uint8_t> block = FromHex(v.plain);
    EncryptBlock(encryptKeys, block.data());
    EXPECT_EQ(block, FromHex(v.cipher));
    // Works in place on the ciphertext just produced, so a failed encryption makes this check fail
    // too.
    DecryptBlock(decryptKeys, block.data());
    EXPECT_EQ(block, FromHex(v.plain));
  }
}

TEST(Aes128, KeyExpansionOfFips197AppendixA) {
  std::vector<uint8_t> key = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
  uint32_t w[kAes128RoundKeyWords];
  ExpandEncryptKey(key.data(), w);
  // Words are read big-endian: key bytes 2b 7e 15 16 become 0x2b7e1516.
  EXPECT_EQ(w[0], 0x2b7e1516u);
  // The first word of each later round key goes through the S-box and the round constant. The word
  // 09cf4f3c turns into 8b84eb01, and XOR with w[0] gives a0fafe17.
  EXPECT_EQ(w[4], 0xa0fafe17u);
  // Other words are a plain XOR: a0fafe17 with w[1], 28aed2a6, gives 88542cb1.
  EXPECT_EQ(w[5], 0x88542cb1u);
  EXPECT_EQ(w[40], 0xd014f9a8u);
  EXPECT_EQ(w[43], 0xb6630ca6u);

  // The equivalent inverse schedule starts with the last round key and ends with the first.
  uint32_t d[kAes128RoundKeyWords];
  ExpandDecryptKey(key.data(), d);
  for (int c = 0; c < 4; ++c) {
    // Only the outer two round keys are compared, since the equivalent inverse cipher transforms
    // the nine between them.
    EXPECT_EQ(d[c], w[40 + c]);
    EXPECT_EQ(d[40 + c], w[c]);
  }
}

// Runs a whole message through one context, in one update, and returns the output.
int EncryptMessage(const std::vector<uint8_t>& key, const std::vector<uint8_t>& in,
                   std::vector<uint8_t>* out) {
  CipherContext context;
  InitEncryptContext(&context, key.data());
  // The spare 32 bytes leave room for padding. The 0xEE fill makes bytes that were counted but
  // never written stand out in a comparison.
  out->assign(in.size() + 32, 0xEE);
  size_t updated = 0;
  size_t finished = 0;
  int result = EncryptUpdate(&context, in.data(), in.size(), out->data(), &updated);
  // After a failed update the final call is skipped and finished stays 0, so the output is cut to
  // what the update reported.
  if (result == 0) result = EncryptFinal(&context, out->data() + updated, &finished);
  out->resize(updated + finished);
  return result;
}

int DecryptMessage(const std::vector<uint8_t>& key, const std::vector<uint8_t>& in, std::vector<uint8_t>* out,
                   size_t* updatedOut = nullptr) {
  CipherContext context;
  InitDecryptContext(&context, key.data());
  out->assign(in.size() + 32, 0xEE);
  size_t updated = 0;
  size_t finished = 0;
  int result = DecryptUpdate(&context, in.data(), in.size(), out->data(), &updated);
  // Reported even when decryption fails later, so a caller can see how much came out before the
  // error.
  if (updatedOut) *updatedOut = updated;
  if (result == 0) result = DecryptFinal(&context, out->data() + updated, &finished);
  out->resize(updated + finished);
  return result;
}

const std::vector<uint8_t> kKey = FromHex("000102030405060708090a0b0c0d0e0f");

TEST(CipherContext, SetUpLeavesNothingPendingInBothDirections) {
  for (auto init : {InitEncryptContext, InitDecryptContext}) {
    CipherContext context;
    // Starts from garbage, so a pending count of 0 can only come from the init function.
    std::memset(&context, 0xAB, sizeof context);
    init(&context, kKey.data());
    EXPECT_EQ(context.pendingCount, 0u);
  }
}

// Padding is always added, so the size is the next multiple of 16 above the message: 20 gives 32,
// and 16 also gives 32 because a full block of padding follows.
TEST(CipherContext, MessageSizesAndPadding) {
  struct Case {
    size_t plain;
    size_t cipher;
  };
  for (Case c : {Case{0, 16}, Case{1, 16}, Case{15, 16}, Case{16, 32}, Case{20, 32}, Case{256, 272}}) {
    SCOPED_TRACE(c.plain);
    std::vector<uint8_t> plain = Pattern(c.plain);
    std::vector<uint8_t> cipher;
    ASSERT_EQ(EncryptMessage(kKey, plain, &cipher), 0);
    ASSERT_EQ(cipher.size(), c.cipher);

    // The last block is the data left over, filled with bytes of the fill count.
    uint32_t keys[kAes128RoundKeyWords];
    ExpandDecryptKey(kKey.data(), keys);
    std::vector<uint8_t> last(cipher.end() - 16, cipher.end());
    // Decrypts the last block without the context, which would have stripped the padding under
    // test.
    DecryptBlock(keys, last.data());
    // For 20 bytes 20 % 16 is 4, so the fill is 12 and the first 4 bytes are message. For 256 the
    // fill is 16 and the comparison of message bytes covers an empty range.
    const size_t fill = 16 - c.plain % 16;
    for (size_t i = 16 - fill; i < 16; ++i) EXPECT_EQ(last[i], fill);
    EXPECT_TRUE(std::equal(last.begin(), last.begin() + static_cast<long>(16 - fill),
                           plain.end() - static_cast<long>(16 - fill)));

    std::vector<uint8_t> back;
    ASSERT_EQ(DecryptMessage(kKey, cipher, &back), 0);
    EXPECT_EQ(back, plain);
  }
}

TEST(CipherContext, EqualBlocksEncipherEqually) {
  std::vector<uint8_t> plain = Pattern(16);
  plain.insert(plain.end(), plain.begin(), plain.end());
  std::vector<uint8_t> cipher;
  ASSERT_EQ(EncryptMessage(kKey, plain, &cipher), 0);
  EXPECT_TRUE(std::equal(cipher.begin(), cipher.begin() + 16, cipher.begin() + 16));
}

// No input is a success, not a missing block, and looks the same to the caller as an encrypted
// empty message.
TEST(CipherContext, EmptyCiphertextDecryptsToNothing) {
  std::vector<uint8_t> back;
  EXPECT_EQ(DecryptMessage(kKey, {}, &back), 0);
  EXPECT_TRUE(back.empty());
}

// Of 20 bytes the first 16 are decrypted and handed out by the update. The 4 left over are noticed
// only by the final call, so output can exist before an error is known.
TEST(CipherContext, PartialFinalBlockFailsAfterTheWholeOnes) {
  std::vector<uint8_t> back;
  size_t updated = 0;
  EXPECT_EQ(DecryptMessage(kKey, Pattern(20), &back, &updated), kCipherPartialBlock);
  EXPECT_EQ(updated, 16u);
}

TEST(CipherContext, WrongKeyOrDamagedPaddingFails) {
  std::vector<uint8_t> cipher;
  ASSERT_EQ(EncryptMessage(kKey, Pattern(256), &cipher), 0);
  std::vector<uint8_t> back;
  // The key differs in its last byte only. A wrong key is noticed just through the padding it
  // garbles, so this result belongs to this key and ciphertext and is no rule for every wrong key.
  EXPECT_EQ(DecryptMessage(FromHex("000102030405060708090a0b0c0d0e0e"), cipher, &back), kCipherBadPadding);

  uint32_t encryptKeys[kAes128RoundKeyWords];
  ExpandEncryptKey(kKey.data(), encryptKeys);
  // Final blocks with a pad byte of 0, of 17, and with padding bytes that disagree.
  const char* badBlocks[] = {"000102030405060708090a0b0c0d0e00", "00010203040506070809101112131411",
                             "00010203040506070809100404030404"};
  for (const char* hex : badBlocks) {
    SCOPED_TRACE(hex);
    std::vector<uint8_t> block = FromHex(hex);
    // Encrypts the raw block, because EncryptMessage would append valid padding after it.
    EncryptBlock(encryptKeys, block.data());
    EXPECT_EQ(DecryptMessage(kKey, block, &back), kCipherBadPadding);
  }
}

// CheckPadding returns the pad length, 1 to 16, or the error. The last byte gives the length and
// that many bytes must equal it: 04 03 03 fails, while 04 03 03 03 passes with 3 because the 04
// lies outside the padding.
TEST(CipherContext, CheckPaddingTable) {
  struct Case {
    const char* block;
    int result;
  };
  const Case cases[] = {
      {"00000000000000000000000000000001", 1},
      {"00000000000000000000000000000202", 2},
      {"10101010101010101010101010101010", 16},
      {"00000000000000000000000000000000", kCipherBadPadding},
      {"00000000000000000000000000000011", kCipherBadPadding},
      {"000000000000000000000000000000ff", kCipherBadPadding},
      {"00000000000000000000000000000302", kCipherBadPadding},
      {"00101010101010101010101010101010", kCipherBadPadding},
      {"00000000000000000000000000040303", kCipherBadPadding},
      {"00000000000000000000000004030303", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    EXPECT_EQ(CheckPadding(FromHex(c.block).data()), c.result);
  }
}

TEST(CipherContext, SharedBufferRefusedOnlyWhenABlockIsProcessed) {
  for (size_t length : {1, 15, 16, 17, 32}) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> buffer = Pattern(length);
    const std::vector<uint8_t> original = buffer;
    // A value no call would produce here, so the 0 expected below must have been stored by the
    // update, even when it refuses.
    size_t produced = 99;

    CipherContext encrypt;
    InitEncryptContext(&encrypt, kKey.data());
    int result = EncryptUpdate(&encrypt, buffer.data(), length, buffer.data(), &produced);
    // With fewer than 16 bytes the input is only kept in the context, nothing is written, and
    // sharing the buffer does no harm.
    EXPECT_EQ(result, length >= 16 ? kCipherSameBuffer : 0);
    EXPECT_EQ(produced, 0u);
    EXPECT_EQ(buffer, original);  // nothing written before the refusal

    CipherContext decrypt;
    InitDecryptContext(&decrypt, kKey.data());
    result = DecryptUpdate(&decrypt, buffer.data(), length, buffer.data(), &produced);
    // The limit is 17 here because decryption keeps a complete block back until more data follows
    // it.
    EXPECT_EQ(result, length >= 17 ? kCipherSameBuffer : 0);
    EXPECT_EQ(buffer, original);
  }
}

// Any full block might be the last and carry the padding, so it stays pending until another byte
// arrives: 16 bytes produce nothing, 17 release one block and leave 1 pending. After non-empty
// input the pending count is therefore 1 to 16, never 0.
TEST(CipherContext, DecryptUpdateHoldsBackTheLastBlock) {
  struct Case {
    size_t input;
    size_t produced;
    uint32_t pending;
  };
  std::vector<uint8_t> cipher;
  ASSERT_EQ(EncryptMessage(kKey, Pattern(256), &cipher), 0);
  for (Case c : {Case{16, 0, 16}, Case{17, 16, 1}, Case{32, 16, 16}, Case{272, 256, 16}}) {
    SCOPED_TRACE(c.input);
    CipherContext context;
    InitDecryptContext(&context, kKey.data());
    std::vector<uint8_t> out(c.input + 16);
    size_t produced = 0;
    // Shorter inputs are prefixes of the same ciphertext, which works because the update does not
    // look at padding.
    ASSERT_EQ(DecryptUpdate(&context, cipher.data(), c.input, out.data(), &produced), 0);
    EXPECT_EQ(produced, c.produced);
    EXPECT_EQ(context.pendingCount, c.pending);
  }
}

TEST(CipherContext, UpdatesInPiecesGiveTheSameOutput) {
  std::vector<uint8_t> plain = Pattern(300, 7);
  std::vector<uint8_t> whole;
  ASSERT_EQ(EncryptMessage(kKey, plain, &whole), 0);
  // Pieces of 1 and 5 need several updates to fill a block, 16 matches it exactly, and 17 and 100
  // leave a remainder that shifts each time.
  for (size_t piece : {1, 5, 16, 17, 100}) {
    SCOPED_TRACE(piece);
    CipherContext context;
    InitEncryptContext(&context, kKey.data());
    std::vector<uint8_t> out(plain.size() + 16);
    size_t written = 0;
    for (size_t at = 0; at < plain.size(); at += piece) {
      size_t produced = 0;
      ASSERT_EQ(EncryptUpdate(&context, plain.data() + at, std::min(piece, plain.size() - at),
                              out.data() + written, &produced),
                0);
      // An update may produce nothing, so the output position follows the produced counts and not
      // the input position. In pieces of 100, each update gives 96 bytes, 288 in all, and the
      // final call adds 16 for 304.
      written += produced;
    }
    size_t finished = 0;
    ASSERT_EQ(EncryptFinal(&context, out.data() + written, &finished), 0);
    out.resize(written + finished);
    EXPECT_EQ(out, whole);

    CipherContext back;
    InitDecryptContext(&back, kKey.data());
    std::vector<uint8_t> plainOut(whole.size() + 16);
    written = 0;
    for (size_t at = 0; at < whole.size(); at += piece) {
      size_t produced = 0;
      ASSERT_EQ(DecryptUpdate(&back, whole.data() + at, std::min(piece, whole.size() - at),
                              plainOut.data() + written, &produced),
                0);
      written += produced;
    }
    // The updates have released 288 of the 304 bytes; the held block loses 4 bytes of padding and
    // gives the last 12 of the 300.
    ASSERT_EQ(DecryptFinal(&back, plainOut.data() + written, &finished), 0);
    plainOut.resize(written + finished);
    EXPECT_EQ(plainOut, plain);
  }
}

}  // namespace
}  // namespace qx
