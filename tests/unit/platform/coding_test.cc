/*
 * Checks the fixed-width integer coding byte for byte. The table test sends each value through
 * EncodeAt and DecodeAt, which pick the 16, 32 or 64-bit function from the number of expected
 * bytes; the other tests append to a vector and write at offsets inside a larger buffer. Expected
 * bytes are literals, so an encoder and a decoder that are wrong in the same way still fail.
 */
#include "platform/coding.h"

#include <gtest/gtest.h>

#include <vector>

namespace qx {
namespace {

using Bytes = std::vector<uint8_t>;

// The width of a case is the number of its bytes: 2, 4 or 8.
void EncodeAt(size_t width, uint8_t* out, uint64_t value) {
  if (width == 2) EncodeFixed16(out, static_cast<uint16_t>(value));
  if (width == 4) EncodeFixed32(out, static_cast<uint32_t>(value));
  if (width == 8) EncodeFixed64(out, value);
}

uint64_t DecodeAt(size_t width, const uint8_t* in) {
  // A width other than 2 or 4 is read as 8 bytes, so the input must hold that many.
  if (width == 2) return DecodeFixed16(in);
  if (width == 4) return DecodeFixed32(in);
  return DecodeFixed64(in);
}

TEST(Coding, FixedWidthIntegersAreLittleEndian) {
  struct Case {
    uint64_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0x00, 0x00}},
      {1, {0x01, 0x00}},
      {0x00FF, {0xFF, 0x00}},
      {0x0100, {0x00, 0x01}},
      {0x2009, {0x09, 0x20}},
      {0x8000, {0x00, 0x80}},
      {0xFFFF, {0xFF, 0xFF}},
      {0, {0x00, 0x00, 0x00, 0x00}},
      {1, {0x01, 0x00, 0x00, 0x00}},
      {0x100, {0x00, 0x01, 0x00, 0x00}},
      {0x01020304, {0x04, 0x03, 0x02, 0x01}},
      {0x7FFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}},
      {0x80000000, {0x00, 0x00, 0x00, 0x80}},
      {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
      {0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {1, {1, 0, 0, 0, 0, 0, 0, 0}},
      {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
      {0x100000000, {0, 0, 0, 0, 1, 0, 0, 0}},
      {0x0102030405060708, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
      {0x8000000000000000, {0, 0, 0, 0, 0, 0, 0, 0x80}},
      {0xFFFFFFFFFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    const size_t width = c.bytes.size();
    SCOPED_TRACE(testing::Message() << width << " bytes, value " << c.value);
    // The 0xEE filler exposes a byte the encoder skips: over zeroes, the value 1 would pass with
    // just its first byte written.
    Bytes at(width, 0xEE);
    EncodeAt(width, at.data(), c.value);
    EXPECT_EQ(at, c.bytes);
    // Decodes the expected bytes, not the encoder's output, so the two directions are judged
    // apart.
    EXPECT_EQ(DecodeAt(width, c.bytes.data()), c.value);
  }
}

TEST(Coding, PutAppendsBehindWhatIsThere) {
  Bytes out{0x5A};
  PutFixed16(&out, 0x2010);
  PutFixed32(&out, 0xC1D2E3F4);
  PutFixed16(&out, 0xFFFF);
  EXPECT_EQ(out, (Bytes{0x5A, 0x10, 0x20, 0xF4, 0xE3, 0xD2, 0xC1, 0xFF, 0xFF}));
}

// Writing a field at an offset leaves the bytes around it alone, and reading needs no alignment.
TEST(Coding, FieldsAtOddOffsetsTouchOnlyTheirBytes) {
  // Fields of 2, 4 and 8 bytes at 1, 3 and 7 fill bytes 1 to 14; the 0xEE at 0 and 15 must
  // survive.
  Bytes buffer(16, 0xEE);
  EncodeFixed16(&buffer[1], 0xA1B2);
  EncodeFixed32(&buffer[3], 0xC1D2E3F4);
  EncodeFixed64(&buffer[7], 0x1122334455667788);
  EXPECT_EQ(buffer, (Bytes{0xEE, 0xB2, 0xA1, 0xF4, 0xE3, 0xD2, 0xC1, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22,
                           0x11, 0xEE}));
  EXPECT_EQ(DecodeFixed16(&buffer[1]), 0xA1B2);
  EXPECT_EQ(DecodeFixed32(&buffer[3]), 0xC1D2E3F4u);
  EXPECT_EQ(DecodeFixed64(&buffer[7]), 0x1122334455667788u);
}

}  // namespace
}  // namespace qx
