/*
 * Enciphers and deciphers single 16-byte blocks by table lookup. A caller expands a 16-byte key
 * into 44 words for one direction, then passes those words with a block to the function of the
 * same direction. Both directions run the same templated round code and differ in their tables,
 * S-box, row shifts and key schedule. A block is held as four 32-bit columns with its first byte
 * in the top bits, and the tables, key words, load and store depend on that order. The shared
 * tables are constant, so calls leave no state behind.
 */
#include "settings/aes128.h"

namespace qx {
namespace {

// The S-boxes and the combined SubBytes-MixColumns round tables, built at compile time by the
// standard construction: inverses in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1 from exponent and
// logarithm tables with generator 3, then the affine transform with constant 0x63.
struct AesTables {
  uint8_t sbox[256];
  uint8_t invSbox[256];
  uint32_t encrypt[4][256];  // encrypt[k] is encrypt[0] rotated right by 8k bits
  uint32_t decrypt[4][256];
  uint32_t roundConstants[10];
};

// Doubling in the field: the bit shifted out of the top is folded back by XOR with 0x1B. So 0x57
// gives 0xAE, and 0xAE gives 0x5C ^ 0x1B = 0x47.
constexpr uint8_t Times2(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

constexpr uint8_t RotateLeft8(uint8_t x, int n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }

// Zero is handled apart because shifting a 32-bit word by 32 is undefined, and the table builder
// does ask for a rotation by 0.
constexpr uint32_t RotateRight32(uint32_t x, int n) { return n == 0 ? x : (x >> n) | (x << (32 - n)); }

constexpr uint32_t Word(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  return uint32_t{b0} << 24 | uint32_t{b1} << 16 | uint32_t{b2} << 8 | uint32_t{b3};
}

constexpr AesTables BuildAesTables() {
  AesTables t{};
  uint8_t exp[256] = {};
  uint8_t log[256] = {};
  uint8_t x = 1;
  // The powers of 3 run through the 255 nonzero bytes once before repeating, so each of them gets
  // a logarithm. log[0] and exp[255] stay 0 and are not read.
  for (int i = 0; i < 255; ++i) {
    exp[i] = x;
    log[x] = static_cast<uint8_t>(i);
    x = static_cast<uint8_t>(x ^ Times2(x));  // x * 3
  }
  // A product is the sum of logarithms, taken modulo 255 because the powers repeat. For 2 * 3 the
  // logarithms are 25 and 1, and exp[26] is 6. Zero has no logarithm and is answered first.
  auto multiply = [&](uint8_t a, uint8_t b) -> uint8_t {
    if (a == 0 || b == 0) return 0;
    return exp[(log[a] + log[b]) % 255];
  };
  for (int i = 0; i < 256; ++i) {
    // The inverse of 3^n is 3^(255-n). The modulo sends n = 0, the byte 1, back to exponent 0.
    // Byte 0 has no inverse and stands for itself, so sbox[0] is 0x63.
    uint8_t inverse = i == 0 ? 0 : exp[(255 - log[i]) % 255];
    uint8_t s = static_cast<uint8_t>(inverse ^ RotateLeft8(inverse, 1) ^ RotateLeft8(inverse, 2) ^
                                     RotateLeft8(inverse, 3) ^ RotateLeft8(inverse, 4) ^ 0x63);
    t.sbox[i] = s;
    t.invSbox[s] = static_cast<uint8_t>(i);
  }
  // This needs both S-boxes complete, hence a second loop. Entry 0 has s = 0x63, which gives the
  // encryption word 0xC66363A5.
  for (int i = 0; i < 256; ++i) {
    uint8_t s = t.sbox[i];
    uint8_t v = t.invSbox[i];
    uint32_t e = Word(multiply(s, 2), s, s, multiply(s, 3));
    uint32_t d = Word(multiply(v, 14), multiply(v, 9), multiply(v, 13), multiply(v, 11));
    for (int k = 0; k < 4; ++k) {
      t.encrypt[k][i] = RotateRight32(e, 8 * k);
      t.decrypt[k][i] = RotateRight32(d, 8 * k);
    }
  }
  // Doubling from 1 gives 1, 2, 4 and so on to 0x80, then wraps to 0x1B and 0x36 for the last two
  // key rounds.
  uint8_t rc = 1;
  for (int i = 0; i < 10; ++i) {
    t.roundConstants[i] = uint32_t{rc} << 24;
    rc = Times2(rc);
  }
  return t;
}

constexpr AesTables kTables = BuildAesTables();

uint32_t LoadBigEndian(const uint8_t* p) { return Word(p[0], p[1], p[2], p[3]); }

void StoreBigEndian(uint32_t w, uint8_t* p) {
  p[0] = static_cast<uint8_t>(w >> 24);
  p[1] = static_cast<uint8_t>(w >> 16);
  p[2] = static_cast<uint8_t>(w >> 8);
  p[3] = static_cast<uint8_t>(w);
}

uint8_t Byte(uint32_t w, int index) { return static_cast<uint8_t>(w >> (24 - 8 * index)); }

uint32_t SubWord(uint32_t w) {
  return Word(kTables.sbox[Byte(w, 0)], kTables.sbox[Byte(w, 1)], kTables.sbox[Byte(w, 2)],
              kTables.sbox[Byte(w, 3)]);
}

// InvMixColumns of one word: the decryption tables applied to S-box outputs undo the S-box.
uint32_t InvMixColumn(uint32_t w) {
  return kTables.decrypt[0][kTables.sbox[Byte(w, 0)]] ^ kTables.decrypt[1][kTables.sbox[Byte(w, 1)]] ^
         kTables.decrypt[2][kTables.sbox[Byte(w, 2)]] ^ kTables.decrypt[3][kTables.sbox[Byte(w, 3)]];
}

// One full round over the state columns s: table row k takes byte k of column c + shift k.
// Shifts 1, 2, 3 give ShiftRows (encryption), 3, 2, 1 give InvShiftRows (decryption).
// The shifts are template arguments, so every index is fixed at compile time.
template <int Shift1, int Shift3>
inline uint32_t RoundColumn(const uint32_t (&table)[4][256], const uint32_t s[4], int c, uint32_t roundKey) {
  // The & 3 wraps past the last column: encrypting column 3 takes its bytes from columns 3, 0, 1
  // and 2. Row 2 needs no template argument because a shift of 2 is the same in both directions.
  return table[0][Byte(s[c], 0)] ^ table[1][Byte(s[(c + Shift1) & 3], 1)] ^
         table[2][Byte(s[(c + 2) & 3], 2)] ^ table[3][Byte(s[(c + Shift3) & 3], 3)] ^ roundKey;
}

// `out` must not be `s`, because each output column reads from four input columns.
template <int Shift1, int Shift3>
inline void Round(const uint32_t (&table)[4][256], const uint32_t s[4], const uint32_t* roundKey,
                  uint32_t out[4]) {
  out[0] = RoundColumn<Shift1, Shift3>(table, s, 0, roundKey[0]);
  out[1] = RoundColumn<Shift1, Shift3>(table, s, 1, roundKey[1]);
  out[2] = RoundColumn<Shift1, Shift3>(table, s, 2, roundKey[2]);
  out[3] = RoundColumn<Shift1, Shift3>(table, s, 3, roundKey[3]);
}

template <int Shift1, int Shift3>
inline void FinalRound(const uint8_t (&box)[256], const uint32_t s[4], const uint32_t* roundKey,
                       uint8_t block[16]) {
  // The last round has no column mixing, so it uses plain S-box bytes in place of the combined
  // tables.
  for (int c = 0; c < 4; ++c) {
    uint32_t w = Word(box[Byte(s[c], 0)], box[Byte(s[(c + Shift1) & 3], 1)], box[Byte(s[(c + 2) & 3], 2)],
                      box[Byte(s[(c + Shift3) & 3], 3)]) ^
                 roundKey[c];
    StoreBigEndian(w, block + 4 * c);
  }
}

template <int Shift1, int Shift3>
void RunCipher(const uint32_t (&table)[4][256], const uint8_t (&box)[256], const uint32_t* roundKeys,
               uint8_t block[16]) {
  uint32_t s[4];
  uint32_t t[4];
  // The first round key is added before any round. The nine table rounds then alternate between s
  // and t, which leaves the state in t for the final round.
  for (int c = 0; c < 4; ++c) s[c] = LoadBigEndian(block + 4 * c) ^ roundKeys[c];
  Round<Shift1, Shift3>(table, s, roundKeys + 4, t);
  Round<Shift1, Shift3>(table, t, roundKeys + 8, s);
  Round<Shift1, Shift3>(table, s, roundKeys + 12, t);
  Round<Shift1, Shift3>(table, t, roundKeys + 16, s);
  Round<Shift1, Shift3>(table, s, roundKeys + 20, t);
  Round<Shift1, Shift3>(table, t, roundKeys + 24, s);
  Round<Shift1, Shift3>(table, s, roundKeys + 28, t);
  Round<Shift1, Shift3>(table, t, roundKeys + 32, s);
  Round<Shift1, Shift3>(table, s, roundKeys + 36, t);
  FinalRound<Shift1, Shift3>(box, t, roundKeys + 40, block);
}

}  // namespace

void ExpandEncryptKey(const uint8_t key[kAes128KeySize], uint32_t roundKeys[kAes128RoundKeyWords]) {
  for (int i = 0; i < 4; ++i) roundKeys[i] = LoadBigEndian(key + 4 * i);
  for (size_t i = 4; i < kAes128RoundKeyWords; ++i) {
    uint32_t temp = roundKeys[i - 1];
    // Rotating right by 24 moves the top byte to the bottom. The constant index runs from 0 at i =
    // 4 to 9 at i = 40.
    if (i % 4 == 0) temp = SubWord(RotateRight32(temp, 24)) ^ kTables.roundConstants[i / 4 - 1];
    roundKeys[i] = roundKeys[i - 4] ^ temp;
  }
}

void ExpandDecryptKey(const uint8_t key[kAes128KeySize], uint32_t roundKeys[kAes128RoundKeyWords]) {
  uint32_t forward[kAes128RoundKeyWords];
  ExpandEncryptKey(key, forward);
  for (int round = 0; round <= 10; ++round) {
    for (int c = 0; c < 4; ++c) {
      // Round 0 takes words 40 to 43 and round 10 takes words 0 to 3. The middle keys are added
      // after the tables have already applied InvMixColumns, so they need the same transform; the
      // outer two meet no such step.
      uint32_t w = forward[4 * (10 - round) + c];
      roundKeys[4 * round + c] = (round == 0 || round == 10) ? w : InvMixColumn(w);
    }
  }
}

void EncryptBlock(const uint32_t roundKeys[kAes128RoundKeyWords], uint8_t block[kAesBlockSize]) {
  RunCipher<1, 3>(kTables.encrypt, kTables.sbox, roundKeys, block);
}

void DecryptBlock(const uint32_t roundKeys[kAes128RoundKeyWords], uint8_t block[kAesBlockSize]) {
  RunCipher<3, 1>(kTables.decrypt, kTables.invSbox, roundKeys, block);
}

}  // namespace qx
