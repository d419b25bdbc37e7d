// The encrypted settings format: generator, key, trailer, sizes, round trips, a file made
// without our code, and damaged input of every kind the disk can hold.
#include "settings/encrypted_settings.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/coding.h"
#include "platform/status.h"
#include "settings/cipher_context.h"
#include "settings/settings_record.h"
#include "test_bytes.h"

namespace qx {
namespace {

using testing::Pattern;

// Eight ASCII digits, the form IsValidKeyText accepts. The checked-in fixture was encrypted with
// this same text, so changing it here breaks the fixture test.
constexpr char kKeyText[] = "31415926";
// 2^31 - 1, the modulus of the generator. It is also a state that steps to itself, as the table in
// EdgesOfTheState shows.
constexpr int32_t kMaxState = 2147483647;

// A failed encryption is recorded without ending the test, because the fatal ASSERT macros cannot
// be used in a function that returns a value. The caller then goes on with whatever is in the
// vector.
std::vector<uint8_t> Encrypt(const std::vector<uint8_t>& plain, int32_t baseState,
                             const char* keyText = kKeyText) {
  std::vector<uint8_t> encrypted;
  EXPECT_TRUE(EncryptSettings(plain.data(), plain.size(), keyText, baseState, &encrypted));
  return encrypted;
}

platform::Status Decrypt(const std::vector<uint8_t>& encrypted, std::vector<uint8_t>* plain,
                         const char* keyText = kKeyText) {
  return DecryptSettings(encrypted.data(), encrypted.size(), keyText, plain);
}

// What decrypting a file gives: the kind of status and the words the log note carries.
struct Outcome {
  platform::Status::Code code;
  const char* message;
};
constexpr Outcome kDecrypted{platform::Status::Code::kOk, ""};
constexpr Outcome kShorterThanTrailer{platform::Status::Code::kCutShort, "shorter than the 24-byte trailer"};
constexpr Outcome kTrailerMismatch{platform::Status::Code::kCorruption,
                                   "the trailer does not describe the file"};
constexpr Outcome kChunkDoesNotDecipher{platform::Status::Code::kCorruption,
                                        "a chunk does not decipher (wrong key text or damaged data)"};

::testing::AssertionResult Is(const platform::Status& status, const Outcome& expected) {
  // Both parts have to match: a trailer mismatch and a chunk that does not decipher share the code
  // kCorruption and differ in their message alone.
  if (status.code() == expected.code && status.message() == expected.message)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "code " << static_cast<int>(status.code()) << ", \"" << status.message() << "\"";
}

// The trailer is the last 24 bytes of the file. The caller must pass at least that many, or the
// pointer lands before the start of the buffer.
SettingsTrailer TrailerOf(const std::vector<uint8_t>& encrypted) {
  return DecodeSettingsTrailer(encrypted.data() + encrypted.size() - kSettingsTrailerSize);
}

TEST(GeneratorStep, EdgesOfTheState) {
  struct Case {
    int32_t state;
    int32_t next;
  };
  // The expected value is 16807 * state mod (2^31 - 1), with a result of 0 given as kMaxState. For
  // 127773 the product 2147480811 is still 2836 below the modulus, so it stays as it is; for
  // -127773 the modulus is added once, which leaves 2836. State 0 gives kMaxState, and kMaxState
  // then stays where it is.
  const Case cases[] = {
      {1, 16807},
      {16807, 282475249},
      {127773, 2147480811 % 2147483647},
      {2147483646, 2147466840},  // -1 mod (2^31 - 1)
      {0, kMaxState},
      {kMaxState, kMaxState},
      {-2147483647, kMaxState},
      {-1, 2147466840},
      {INT32_MIN, 2147466840},  // -2^31 = -1 mod (2^31 - 1)
      {-127773, 2836},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(GeneratorStep(c.state), c.next);
  }
}

TEST(GeneratorStep, EqualsTheModularProductOverTheWholeRange) {
  // Steps of 65521 sample 32776 states between 1 and 2^31 - 2. The product is formed in 64 bits,
  // where it stays below 2^46 and cannot overflow. As the modulus is prime and s is smaller, the
  // remainder is never 0 here, so the plain % needs no special case.
  for (int64_t s = 1; s < kMaxState; s += 65521) {
    ASSERT_EQ(GeneratorStep(static_cast<int32_t>(s)), static_cast<int32_t>(16807 * s % kMaxState)) << s;
  }
  // The minimal standard generator's published check: from 1, the 10000th value.
  int32_t state = 1;
  for (int i = 0; i < 10000; ++i) state = GeneratorStep(state);
  EXPECT_EQ(state, 1043618065);
}

TEST(DrawBaseState, WarmsUpFromTheTickCount) {
  // 9999 steps from tick 1: one more step gives the 10000th value of the sequence.
  EXPECT_EQ(GeneratorStep(DrawBaseState([] { return 1u; })), 1043618065);
  // Tick counts past 2^31 are negative states and still give a valid state.
  EXPECT_EQ(DrawBaseState([] { return 2147483647u; }), kMaxState);
  // 2147483649 is 2^31 + 1, which as a signed 32-bit value is -2147483647. Its first step gives
  // kMaxState, and the remaining warm-up steps do not move it.
  EXPECT_EQ(DrawBaseState([] { return 2147483649u; }), kMaxState);
  // As a signed value this tick count is -1294967296. The sign must be gone after the warm-up.
  int32_t late = DrawBaseState([] { return 3000000000u; });
  EXPECT_GT(late, 0);

  // A tick count of 0 is read again.
  int reads = 0;
  // The source gives 0, 0 and then 5. The explicit return type is needed because the conditional
  // expression is an int.
  int32_t state = DrawBaseState([&reads]() -> uint32_t { return ++reads < 3 ? 0 : 5; });
  // Exactly three reads: the first non-zero tick count ends the reading.
  EXPECT_EQ(reads, 3);
  // The zeros leave no trace in the result, which is the same as for a source that gives 5 at
  // once.
  EXPECT_EQ(state, DrawBaseState([] { return 5u; }));
}

TEST(SettingsKey, KeyTextThenLowBytesOfEightOutputs) {
  SettingsKey key;
  SetKeyText(&key, kKeyText);
  key.baseState = 1;
  // With false the key keeps the base state set above; with true, as further down, FillSettingsKey
  // draws a new one from the tick source and stores it in the key.
  FillSettingsKey(&key, false);
  // Successive generator outputs after state 1; the base state itself is not among them. The
  // first, 16807, is 0x41A7, so key byte 8 is 0xA7.
  const int32_t outputs[8] = {16807,      282475249, 1622650073, 984943658,
                              1144108930, 470211272, 101027544,  1457850878};
  // The length is given because the key text fills bytes 0 to 7 with no terminator after it.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key.bytes), 8), kKeyText);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(key.bytes[8 + i], static_cast<uint8_t>(outputs[i])) << i;

  SettingsKey seeded;
  // This tick count ends in kMaxState, where the generator stands still. All eight outputs are
  // then 0x7FFFFFFF, and the low byte of each is 0xFF.
  FillSettingsKey(&seeded, true, [] { return 2147483649u; });
  EXPECT_EQ(seeded.baseState, kMaxState);
  for (int i = 8; i < 16; ++i) EXPECT_EQ(seeded.bytes[i], 0xFF);
}

TEST(SettingsKeyText, OnlyEightAsciiDigits) {
  EXPECT_TRUE(IsValidKeyText("00000000"));
  EXPECT_TRUE(IsValidKeyText(kKeyText));
  for (const char* text : {"", "1234567", "123456789", "1234567a", "1234 567", "-1234567"}) {
    EXPECT_FALSE(IsValidKeyText(text)) << text;
  }
  // The string is eight bytes long including the NUL, so the length alone does not rule it out;
  // the last byte has to be refused as a non-digit.
  EXPECT_FALSE(IsValidKeyText(std::string("1234567\0", 8)));
}

TEST(SettingsChunk, SizesOfAChunkAndItsFailures) {
  SettingsKey key;
  SetKeyText(&key, kKeyText);
  key.baseState = 42;
  FillSettingsKey(&key, false);
  std::vector<uint8_t> plain = Pattern(kSettingsChunkSize);
  std::vector<uint8_t> cipher;
  // The cipher works in blocks of 16 bytes and always adds padding. 256 bytes are already 16 whole
  // blocks, so a further block is added, which makes 272.
  ASSERT_EQ(EncryptChunk(key, plain.data(), plain.size(), &cipher), 272);
  std::vector<uint8_t> back;
  ASSERT_EQ(DecryptChunk(key, cipher.data(), cipher.size(), &back), 256);
  EXPECT_EQ(back, plain);
  // 20 bytes are not a whole number of 16-byte blocks. The output still holds 256 bytes from the
  // call before, so the next check shows that a failure empties it.
  EXPECT_EQ(DecryptChunk(key, cipher.data(), 20, &back), -1);
  EXPECT_TRUE(back.empty());
  SettingsKey other = key;
  // Flips one bit in the key text half of the key, leaving the half that comes from the base state
  // as it was.
  other.bytes[0] ^= 1;
  EXPECT_EQ(DecryptChunk(other, cipher.data(), cipher.size(), &back), -1);
}

TEST(EncryptedSettings, SizesAndTrailerOfTheSizeTable) {
  struct Case {
    size_t plain;
    size_t encrypted;
    SettingsTrailer trailer;  // without the base state
  };
  // The file size is chunkCount * chunkCipherSize, plus the tail's cipher size if tailSize is not
  // 0, plus 24. For a record of 2068 bytes that is 8 * 272 + 32 + 24 = 2232, with 2068 - 8 * 256 =
  // 20 bytes in the tail. Without a whole chunk chunkCipherSize is 0. Without a tail, as for 512
  // bytes, tailCipherSize repeats the 272 of the last chunk although no tail is stored.
  const Case cases[] = {
      {0, 24, {0, 256, 0, 0, 0, 0}},        {100, 136, {0, 256, 0, 100, 112, 0}},
      {512, 568, {2, 256, 272, 0, 272, 0}}, {kSettingsRecordSize, 2232, {8, 256, 272, 20, 32, 0}},
      {256, 296, {1, 256, 272, 0, 272, 0}}, {255, 280, {0, 256, 0, 255, 256, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    std::vector<uint8_t> encrypted = Encrypt(Pattern(c.plain), 987654321);
    // Has to be fatal: TrailerOf counts back 24 bytes from the end and must not run on a shorter
    // result.
    ASSERT_EQ(encrypted.size(), c.encrypted);
    SettingsTrailer t = TrailerOf(encrypted);
    EXPECT_EQ(t.chunkCount, c.trailer.chunkCount);
    EXPECT_EQ(t.chunkSize, c.trailer.chunkSize);
    EXPECT_EQ(t.chunkCipherSize, c.trailer.chunkCipherSize);
    EXPECT_EQ(t.tailSize, c.trailer.tailSize);
    EXPECT_EQ(t.tailCipherSize, c.trailer.tailCipherSize);
    EXPECT_EQ(t.baseState, 987654321);
  }
}

TEST(EncryptedSettings, RoundTripsOfEverySizeAndBaseState) {
  // The base state is not limited to what DrawBaseState produces. Zero and negative values have to
  // survive the trip through the trailer and give the same key on both sides.
  const int32_t states[] = {1, 987654321, kMaxState, 0, -1, INT32_MIN, -2147483647};
  for (int32_t state : states) {
    // Sizes 0 to 599 are taken one by one, which crosses the chunk edges at 256 and 512. From 600
    // on the step is 181, and the last size is 2048, eight whole chunks with no tail.
    for (size_t size = 0; size <= kSettingsRecordSize; size += (size < 600 ? 1 : 181)) {
      std::vector<uint8_t> plain = Pattern(size, static_cast<uint32_t>(size));
      std::vector<uint8_t> back;
      ASSERT_TRUE(Is(Decrypt(Encrypt(plain, state), &back), kDecrypted)) << size << " " << state;
      ASSERT_EQ(back, plain) << size << " " << state;
    }
  }
}

TEST(EncryptedSettings, NewBaseStatesGiveDifferentFilesOfTheSameContent) {
  std::vector<uint8_t> plain = Pattern(kSettingsRecordSize);
  uint32_t tick = 1000;
  // The two draws see tick counts 1000 and 1001. A generator step multiplies by 16807 modulo a
  // prime, so two different states in its range never meet, and the base states differ after any
  // number of steps.
  auto ticks = [&tick] { return tick++; };
  std::vector<uint8_t> first = Encrypt(plain, DrawBaseState(ticks));
  std::vector<uint8_t> second = Encrypt(plain, DrawBaseState(ticks));
  EXPECT_NE(first, second);
  std::vector<uint8_t> a;
  std::vector<uint8_t> b;
  ASSERT_TRUE(Decrypt(first, &a).ok());
  ASSERT_TRUE(Decrypt(second, &b).ok());
  EXPECT_EQ(a, plain);
  EXPECT_EQ(b, plain);
}

TEST(EncryptedSettings, TrailerWordsOneToFiveMaskedWordSixPlain) {
  for (int32_t state : {1, 20260515, kMaxState, -5, 0}) {
    for (size_t size : {size_t{0}, size_t{100}, size_t{512}, kSettingsRecordSize}) {
      SCOPED_TRACE(std::to_string(state) + " " + std::to_string(size));
      std::vector<uint8_t> encrypted = Encrypt(Pattern(size), state);
      const uint8_t* raw = encrypted.data() + encrypted.size() - kSettingsTrailerSize;
      SettingsTrailer t = TrailerOf(encrypted);
      // In the order in which the words are stored, so that index i matches the word at offset 4 *
      // i.
      const uint32_t plainWords[5] = {t.chunkCount, t.chunkSize, t.chunkCipherSize, t.tailSize,
                                      t.tailCipherSize};
      for (int i = 0; i < 6; ++i) {
        const uint32_t stored = DecodeFixed32(raw + 4 * i);
        if (i < 5) {
          EXPECT_NE(stored, plainWords[i]) << i;
        } else {
          // The base state has to be readable as it stands: DecryptSettings is given just the file
          // and the key text, and needs this word for the key and for the other five words. The
          // cast compares bit patterns, so -5 is expected as 0xFFFFFFFB.
          EXPECT_EQ(stored, static_cast<uint32_t>(state));
        }
      }
    }
  }
}

// The checked-in file was written by fixtures/make_settings_fixture.py with the openssl
// command-line cipher: base state 123456789, key text 31415926.
std::vector<uint8_t> FixtureRecord() {
  std::vector<uint8_t> record(kSettingsRecordSize);
  // Must stay the same as the content the fixture was made from. Byte 0 is 11 and byte 7 is (259 +
  // 11) % 256 = 14.
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>((37 * i + 11) % 256);
  // Each row is an offset and the four bytes stored there, lowest first: build 100, major 2, minor
  // 5 and language 0x0409, which is 1033.
  const uint8_t fields[][5] = {
      {28, 100, 0, 0, 0}, {32, 2, 0, 0, 0}, {36, 5, 0, 0, 0}, {48, 0x09, 0x04, 0, 0}};
  for (const auto& f : fields) {
    for (int k = 0; k < 4; ++k) record[f[0] + k] = f[1 + k];
  }
  return record;
}

std::vector<uint8_t> ReadFixture() {
  std::vector<uint8_t> bytes;
  std::FILE* file = std::fopen(QX_SOURCE_DIR "/tests/unit/settings/fixtures/settings_2_05_0100.cfg", "rb");
  // A file that cannot be opened gives an empty vector, which the caller's check for 2232 bytes
  // turns into a failure.
  if (!file) return bytes;
  // Has to be an int: in a narrower type the byte 0xFF could not be told from EOF, or EOF would
  // not be recognised.
  int c;
  while ((c = std::fgetc(file)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
  std::fclose(file);
  return bytes;
}

TEST(EncryptedSettings, FileWrittenElsewhereDecryptsAndIsReproduced) {
  std::vector<uint8_t> fixture = ReadFixture();
  ASSERT_EQ(fixture.size(), 2232u);
  std::vector<uint8_t> plain;
  ASSERT_TRUE(Decrypt(fixture, &plain).ok());
  EXPECT_EQ(plain, FixtureRecord());
  // With the key text and the base state fixed, encryption has no other source of variation, so
  // the result can be compared byte for byte.
  EXPECT_EQ(Encrypt(FixtureRecord(), 123456789), fixture);
}

TEST(EncryptedSettings, DegenerateBaseStateStillDecrypts) {
  std::vector<uint8_t> plain = Pattern(kSettingsRecordSize);
  std::vector<uint8_t> encrypted = Encrypt(plain, DrawBaseState([] { return 2147483649u; }));
  EXPECT_EQ(TrailerOf(encrypted).baseState, kMaxState);
  std::vector<uint8_t> back;
  ASSERT_TRUE(Decrypt(encrypted, &back).ok());
  EXPECT_EQ(back, plain);
}

TEST(EncryptedSettingsDamage, EveryTruncationOfARecordFileIsRefused) {
  std::vector<uint8_t> encrypted = Encrypt(Pattern(kSettingsRecordSize), 20260515);
  ASSERT_EQ(encrypted.size(), 2232u);
  for (size_t length = 0; length < encrypted.size(); ++length) {
    // A copy of exactly `length` bytes, so a read past its end is caught by the sanitizers.
    std::vector<uint8_t> cut(encrypted.begin(), encrypted.begin() + static_cast<long>(length));
    // Filled beforehand, so that the final check proves the output is emptied on failure and not
    // merely left alone.
    std::vector<uint8_t> plain{1, 2, 3};
    const platform::Status status = Decrypt(cut, &plain);
    ASSERT_FALSE(status.ok()) << length;
    if (length < kSettingsTrailerSize) {
      ASSERT_TRUE(Is(status, kShorterThanTrailer)) << length;
    } else {
      // From 24 bytes on, the last 24 bytes of the cut file are read as a trailer. They are really
      // cipher bytes or a shifted trailer, so just the kind of status is checked, not which test
      // refused them.
      ASSERT_TRUE(status.IsCorruption()) << length;
    }
    ASSERT_TRUE(plain.empty());
  }
}

TEST(EncryptedSettingsDamage, EveryFlippedTrailerBitIsRefused) {
  std::vector<uint8_t> encrypted = Encrypt(Pattern(kSettingsRecordSize), 20260515);
  // 24 bytes of 8 bits make 192 damaged files. The last four bytes hold the base state, where a
  // flip changes the key and the unmasking of the other words.
  for (size_t at = encrypted.size() - kSettingsTrailerSize; at < encrypted.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      std::vector<uint8_t> damaged = encrypted;
      damaged[at] ^= static_cast<uint8_t>(1 << bit);
      std::vector<uint8_t> plain;
      ASSERT_FALSE(Decrypt(damaged, &plain).ok()) << at << " bit " << bit;
    }
  }
}

TEST(EncryptedSettingsDamage, WrongKeyTextPlainRecordAndJunk) {
  std::vector<uint8_t> plain;
  // All zero except for language 0x0804, so the last 24 bytes, read as a trailer, are zeros too
  // and do not describe a file of 2068 bytes.
  std::vector<uint8_t> record(kSettingsRecordSize);
  record[kLanguageOffset] = 0x04;
  record[kLanguageOffset + 1] = 0x08;
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    const char* keyText;
    Outcome outcome;
  };
  // A wrong key text gets past the trailer, because the trailer is decoded without the key text,
  // and is noticed when the first chunk or the tail is deciphered. That is why the first two cases
  // expect a different outcome from the last two.
  const Case cases[] = {
      {"another key text", Encrypt(Pattern(kSettingsRecordSize), 77), "31415927", kChunkDoesNotDecipher},
      {"another key text, tail only", Encrypt(Pattern(100), 77), "00000000", kChunkDoesNotDecipher},
      {"plain record", record, kKeyText, kTrailerMismatch},
      {"junk of a record's size", Pattern(kSettingsRecordSize, 9), kKeyText, kTrailerMismatch},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(Is(Decrypt(c.file, &plain, c.keyText), c.outcome)) << c.what;
  }
  for (size_t size = 0; size < 600; ++size) {
    std::vector<uint8_t> junk = Pattern(size, static_cast<uint32_t>(size) + 5000);
    ASSERT_FALSE(Decrypt(junk, &plain).ok()) << size;
  }
}

// Encodes the given numbers as a proper trailer, so that decryption reads back just these values
// and the test reaches the checks on them. The body is taken by value, so the caller's vector
// stays usable.
std::vector<uint8_t> WithTrailer(std::vector<uint8_t> body, const SettingsTrailer& trailer) {
  uint8_t bytes[kSettingsTrailerSize];
  EncodeSettingsTrailer(trailer, bytes);
  body.insert(body.end(), bytes, bytes + kSettingsTrailerSize);
  return body;
}

TEST(EncryptedSettingsDamage, CraftedTrailersStayInsideTheFile) {
  SettingsKey key;
  SetKeyText(&key, kKeyText);
  // The same base state as in the crafted trailers, so the chunks made here decipher and each case
  // fails for its own reason.
  key.baseState = 99;
  FillSettingsKey(&key, false);
  std::vector<uint8_t> emptyChunk;
  // Even no content at all takes one block of padding, so an empty chunk is 16 bytes long.
  ASSERT_EQ(EncryptChunk(key, nullptr, 0, &emptyChunk), 16);
  std::vector<uint8_t> tail;
  ASSERT_EQ(EncryptChunk(key, Pattern(20).data(), 20, &tail), 32);

  constexpr uint32_t kChunk = kSettingsChunkSize;
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    Outcome outcome;
  };
  // The sum of the sizes is wrong in some cases and right in others. With 0xFFFFFFFF chunks of 0
  // cipher bytes it matches a bare trailer, so the refusal has to come from deciphering. The short
  // chunk gives 0 bytes where 256 are claimed, and the tail gives 20 where 21 or 16 are claimed. A
  // tail must be smaller than a chunk, so 256 is refused by the trailer check. The well-formed
  // case shows that the same tail is accepted with true numbers.
  const Case cases[] = {
      // A 32-bit product of count and size would wrap to 0 and match a bare trailer.
      {"wrapping product", WithTrailer({}, {0x10000, kChunk, 0x10000, 0, 0x10000, 99}), kTrailerMismatch},
      {"many empty chunks", WithTrailer({}, {0xFFFFFFFF, kChunk, 0, 0, 0, 99}), kChunkDoesNotDecipher},
      // A chunk that deciphers to fewer bytes than the trailer claims.
      {"short chunk", WithTrailer(emptyChunk, {1, kChunk, 16, 0, 16, 99}), kChunkDoesNotDecipher},
      {"tail longer than it deciphers", WithTrailer(tail, {0, kChunk, 0, 21, 32, 99}), kChunkDoesNotDecipher},
      {"tail shorter than it deciphers", WithTrailer(tail, {0, kChunk, 0, 16, 32, 99}),
       kChunkDoesNotDecipher},
      {"tail of a whole chunk", WithTrailer(tail, {0, kChunk, 0, kChunk, 32, 99}), kTrailerMismatch},
      {"other chunk size", WithTrailer(tail, {0, kChunk - 1, 0, 20, 32, 99}), kTrailerMismatch},
      {"tail not whole blocks", WithTrailer(Pattern(20), {0, kChunk, 0, 20, 20, 99}), kChunkDoesNotDecipher},
      {"well formed", WithTrailer(tail, {0, kChunk, 0, 20, 32, 99}), kDecrypted},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> plain;
    EXPECT_TRUE(Is(Decrypt(c.file, &plain), c.outcome)) << c.what;
  }
}

}  // namespace
}  // namespace qx
