// The range coder of the delta's streams: exact round trips for every model on inputs of every
// shape, decoding in pieces, the gain where the model fits, and the refusal of coded bytes that
// are cut short, carry more than their stream, or cannot be a coded stream.
#include "delta/range_coder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "delta/format.h"
#include "unit/codec/test_inputs.h"

namespace qx {
namespace {

using Bytes = std::vector<uint8_t>;
using platform::Status;

Bytes MostlyZeros(size_t size, uint32_t seed) {
  Bytes bytes(size, 0);
  const Bytes noise = testing::RandomBytes(size / 50 + 1, seed);
  for (size_t i = 0; i < noise.size(); ++i) bytes[(i * 7919) % size] = noise[i] | 1;
  return bytes;
}

Bytes ControlEntries(size_t count) {
  Bytes control;
  for (size_t i = 0; i < count; ++i) {
    const int64_t seek = static_cast<int64_t>(i % 7) * 1000 - 3000;
    AppendDeltaControl({(i * 37) % 5000, i % 3 == 0 ? 0 : (i % 40), seek}, &control);
  }
  return control;
}

struct Input {
  const char* what;
  Bytes bytes;
};

std::vector<Input> Inputs() {
  return {
      {"empty", {}},
      {"one byte", {0x42}},
      {"all 0xFF (carries)", Bytes(100000, 0xFF)},
      {"zeros", Bytes(300000, 0)},
      {"mostly zeros", MostlyZeros(200000, 3)},
      {"random", testing::RandomBytes(150000, 4)},
      {"small alphabet", testing::RandomBytes(150000, 5, 4)},
      {"control entries", ControlEntries(20000)},
  };
}

TEST(RangeCoderTest, RoundTripsEveryInputWithEveryModel) {
  for (const ByteModel model : {ByteModel::kPreviousByte, ByteModel::kNumberPosition}) {
    for (const Input& input : Inputs()) {
      SCOPED_TRACE(std::string(input.what) +
                   (model == ByteModel::kPreviousByte ? " / previous byte" : " / number"));
      const Bytes coded = RangeEncode(input.bytes.data(), input.bytes.size(), model);
      Bytes decoded;
      ASSERT_TRUE(RangeDecodeAll(coded.data(), coded.size(), model, input.bytes.size(), &decoded).ok());
      EXPECT_EQ(decoded, input.bytes);
      // Noise grows a little (the format stores such a stream as it is instead).
      EXPECT_LE(coded.size(), input.bytes.size() + input.bytes.size() / 12 + 8);
    }
  }
}

TEST(RangeCoderTest, DecodesInPiecesOfAnySize) {
  const Bytes input = MostlyZeros(300000, 9);
  const Bytes coded = RangeEncode(input.data(), input.size(), ByteModel::kPreviousByte);
  int reads = 0;
  RangeDecoder decoder(ByteModel::kPreviousByte, coded.size(),
                       [&](uint64_t offset, uint8_t* out, size_t count) {
                         ++reads;
                         EXPECT_LE(offset + count, coded.size());
                         std::memcpy(out, coded.data() + offset, count);
                         return true;
                       });
  Bytes decoded(input.size());
  size_t at = 0;
  for (size_t piece = 1; at < decoded.size(); piece = piece * 3 + 1) {
    const size_t n = std::min(piece, decoded.size() - at);
    ASSERT_TRUE(decoder.Decode(decoded.data() + at, n).ok());
    at += n;
  }
  EXPECT_TRUE(decoder.AtEnd());
  EXPECT_EQ(decoded, input);
  EXPECT_LE(reads, static_cast<int>(coded.size() / 65536 + 1));
}

// The gain the models are for: sparse difference bytes and control numbers shrink several times.
TEST(RangeCoderTest, ShrinksWhatTheModelsFit) {
  const Bytes zeros = MostlyZeros(1 << 20, 11);
  EXPECT_LT(RangeEncode(zeros.data(), zeros.size(), ByteModel::kPreviousByte).size(), zeros.size() / 20);
  const Bytes control = ControlEntries(50000);
  EXPECT_LT(RangeEncode(control.data(), control.size(), ByteModel::kNumberPosition).size(),
            control.size() * 2 / 3);
}

TEST(RangeCoderTest, RefusesCodedBytesThatAreNotTheStream) {
  const Bytes input = testing::RandomBytes(5000, 12, 16);
  const Bytes coded = RangeEncode(input.data(), input.size(), ByteModel::kPreviousByte);
  struct Case {
    const char* what;
    Bytes coded;
    Status::Code code;
  };
  // More bytes than the decoder takes, even counting the zeros the encoder left out.
  Bytes longer = coded;
  longer.insert(longer.end(), 8, 0x55);
  Bytes codeOutsideRange = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0};
  const Case cases[] = {
      {"bytes after the stream", longer, Status::Code::kCorruption},
      {"code outside the range", codeOutsideRange, Status::Code::kCorruption},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes decoded;
    const Status status =
        RangeDecodeAll(c.coded.data(), c.coded.size(), ByteModel::kPreviousByte, input.size(), &decoded);
    EXPECT_EQ(status.code(), c.code);
  }
  // Cut short, the stream reads on as zeros: other bytes, never the input's.
  for (const size_t kept : {size_t{3}, coded.size() / 2, coded.size() - 3}) {
    SCOPED_TRACE("cut to " + std::to_string(kept));
    Bytes decoded;
    const Status status =
        RangeDecodeAll(coded.data(), kept, ByteModel::kPreviousByte, input.size(), &decoded);
    EXPECT_TRUE(!status.ok() || decoded != input);
  }
}

// The encoder's stream ends without the zeros the decoder reads past its end: a stream of one
// repeated byte takes a few bytes, and none ends in a zero.
TEST(RangeCoderTest, StreamsEndWithoutTheirZeros) {
  for (const size_t size : {size_t{1}, size_t{7}, size_t{300}, size_t{5000}}) {
    for (const uint8_t byte : {uint8_t{0}, uint8_t{0x41}, uint8_t{0xFF}}) {
      SCOPED_TRACE(std::to_string(size) + " bytes of " + std::to_string(byte));
      const Bytes input(size, byte);
      const Bytes coded = RangeEncode(input.data(), input.size(), ByteModel::kPreviousByte);
      ASSERT_FALSE(coded.empty());
      EXPECT_TRUE(coded.size() == 1 || coded.back() != 0);
      EXPECT_LE(coded.size(), 8u);
      Bytes decoded;
      ASSERT_TRUE(RangeDecodeAll(coded.data(), coded.size(), ByteModel::kPreviousByte, size, &decoded).ok());
      EXPECT_EQ(decoded, input);
    }
  }
}

// Arbitrary coded bytes decode to something or are refused; nothing is read past them.
TEST(RangeCoderTest, ArbitraryBytesNeverReadPastTheirEnd) {
  for (uint32_t seed = 0; seed < 50; ++seed) {
    Bytes coded = testing::RandomBytes(1 + seed * 13, seed);
    Bytes decoded;
    const Status status =
        RangeDecodeAll(coded.data(), coded.size(), ByteModel::kNumberPosition, 4000, &decoded);
    EXPECT_TRUE(status.code() == Status::Code::kCutShort || status.code() == Status::Code::kCorruption ||
                status.ok());
  }
}

}  // namespace
}  // namespace qx
