#include "platform/coding.h"

#include <gtest/gtest.h>

#include <vector>

namespace qx {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Coding, Fixed16) {
  struct Case {
    uint16_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0x00, 0x00}},
      {1, {0x01, 0x00}},
      {0x00FF, {0xFF, 0x00}},
      {0x0100, {0x00, 0x01}},
      {0x2009, {0x09, 0x20}},
      {0x8000, {0x00, 0x80}},
      {0xFFFF, {0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Bytes at(2, 0xEE);
    EncodeFixed16(at.data(), c.value);
    EXPECT_EQ(at, c.bytes);
    EXPECT_EQ(DecodeFixed16(c.bytes.data()), c.value);
    Bytes appended{0x5A};
    PutFixed16(&appended, c.value);
    EXPECT_EQ(appended, (Bytes{0x5A, c.bytes[0], c.bytes[1]}));
  }
}

TEST(Coding, Fixed32) {
  struct Case {
    uint32_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0x00, 0x00, 0x00, 0x00}},
      {1, {0x01, 0x00, 0x00, 0x00}},
      {0xFF, {0xFF, 0x00, 0x00, 0x00}},
      {0x100, {0x00, 0x01, 0x00, 0x00}},
      {0x01020304, {0x04, 0x03, 0x02, 0x01}},
      {0x7FFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}},
      {0x80000000, {0x00, 0x00, 0x00, 0x80}},
      {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Bytes at(4, 0xEE);
    EncodeFixed32(at.data(), c.value);
    EXPECT_EQ(at, c.bytes);
    EXPECT_EQ(DecodeFixed32(c.bytes.data()), c.value);
    Bytes appended{0x5A};
    PutFixed32(&appended, c.value);
    EXPECT_EQ(Bytes(appended.begin() + 1, appended.end()), c.bytes);
    EXPECT_EQ(appended[0], 0x5A);
  }
}

TEST(Coding, Fixed64) {
  struct Case {
    uint64_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {1, {1, 0, 0, 0, 0, 0, 0, 0}},
      {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
      {0x100000000, {0, 0, 0, 0, 1, 0, 0, 0}},
      {0x0102030405060708, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
      {0x8000000000000000, {0, 0, 0, 0, 0, 0, 0, 0x80}},
      {0xFFFFFFFFFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Bytes at(8, 0xEE);
    EncodeFixed64(at.data(), c.value);
    EXPECT_EQ(at, c.bytes);
    EXPECT_EQ(DecodeFixed64(c.bytes.data()), c.value);
  }
}

// Writing a field at an offset leaves the bytes around it alone, and reading needs no alignment.
TEST(Coding, FieldsAtOddOffsetsTouchOnlyTheirBytes) {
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
