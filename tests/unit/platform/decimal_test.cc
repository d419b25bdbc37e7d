#include "platform/decimal.h"

#include <gtest/gtest.h>

#include <string>

namespace qx::platform {
namespace {

constexpr uint64_t kUnchanged = 4242;

TEST(ParseDecimal, ReadsDigitsOnlyUpToItsBound) {
  struct Case {
    std::string text;
    uint64_t max;
    bool ok;
    uint64_t value;
  } const cases[] = {
      {"0", 10, true, 0},
      {"7", 10, true, 7},
      {"10", 10, true, 10},
      {"11", 10, false, 0},
      {"0080", 65535, true, 80},
      {"65535", 65535, true, 65535},
      {"65536", 65535, false, 0},
      {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, false, 0},
      {"99999999999999999999", UINT64_MAX, false, 0},
      {"000000000000000000000000001", UINT64_MAX, true, 1},
      {"9223372036854775807", INT64_MAX, true, INT64_MAX},
      {"9223372036854775808", INT64_MAX, false, 0},
      {"", UINT64_MAX, false, 0},
      {"+1", UINT64_MAX, false, 0},
      {"-1", UINT64_MAX, false, 0},
      {" 1", UINT64_MAX, false, 0},
      {"1 ", UINT64_MAX, false, 0},
      {"0x10", UINT64_MAX, false, 0},
      {"1.5", UINT64_MAX, false, 0},
      {"1e3", UINT64_MAX, false, 0},
      {std::string("1\0", 2), UINT64_MAX, false, 0},
      {"\xd9\xa1", UINT64_MAX, false, 0},  // ARABIC-INDIC DIGIT ONE: a digit, but not ASCII
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t value = kUnchanged;
    EXPECT_EQ(ParseDecimal(c.text, c.max, &value), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : kUnchanged) << "a refused text leaves the value as it was";
  }
}

TEST(ParseDecimal, IntoASmallerTypeStopsAtWhatTheTypeHolds) {
  uint16_t port = 1;
  EXPECT_TRUE(ParseDecimal("65535", &port));
  EXPECT_EQ(port, 65535);
  EXPECT_FALSE(ParseDecimal("65536", &port));
  EXPECT_EQ(port, 65535);
  int32_t count = 0;
  EXPECT_TRUE(ParseDecimal("2147483647", &count));
  EXPECT_FALSE(ParseDecimal("2147483648", &count));
  uint32_t seconds = 0;
  EXPECT_TRUE(ParseDecimal("86400", &seconds, 86400));
  EXPECT_FALSE(ParseDecimal("86401", &seconds, 86400));
  EXPECT_EQ(seconds, 86400u);
}

}  // namespace
}  // namespace qx::platform
