#include "common/decimal_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace nucore {
namespace {

std::string decimal(uint64_t value) {
  char text[kMaxDecimalDigits + 4];
  std::memset(text, '#', sizeof text);
  char *const end = write_decimal(text, value);
  // Nothing past the room it may use.
  for (const char *p = text + kMaxDecimalDigits; p < text + sizeof text; ++p) EXPECT_EQ(*p, '#');
  return std::string(text, end);
}

// Every width, the edges of the two-digit and eight-digit steps, and random
// values of every magnitude, against the standard library's text.
TEST(DecimalText, WritesWhatToStringWrites) {
  for (uint64_t power = 1, k = 0; k < 20; ++k, power *= 10) {
    for (const uint64_t v : {power - 1, power, power + 1, 2 * power - 1})
      EXPECT_EQ(decimal(v), std::to_string(v));
  }
  for (const uint64_t v : {uint64_t{0}, uint64_t{99'999'999}, uint64_t{100'000'000},
                           uint64_t{1'458'031'648'545}, std::numeric_limits<uint64_t>::max()})
    EXPECT_EQ(decimal(v), std::to_string(v));
  std::mt19937_64 rng(5);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t v = rng() >> (rng() % 64);
    ASSERT_EQ(decimal(v), std::to_string(v));
  }
}

// Eight digits are made in registers, four per half: every value of each
// half beside random values of the other, against the standard library's
// text with its zeros in front.
TEST(DecimalText, WritesEightDigitsOfEveryHalf) {
  std::mt19937 rng(8);
  const auto check = [](uint32_t v) {
    char text[10] = "#########";
    write_eight_digits(text, v);
    const std::string expected = std::to_string(100'000'000 + v).substr(1);
    ASSERT_EQ(std::string(text, 8), expected) << v;
    ASSERT_EQ(text[8], '#');
  };
  for (uint32_t half = 0; half < 10000; ++half) {
    const auto other = static_cast<uint32_t>(rng() % 10000);
    ASSERT_NO_FATAL_FAILURE(check(half * 10000 + other));
    ASSERT_NO_FATAL_FAILURE(check(other * 10000 + half));
    ASSERT_NO_FATAL_FAILURE(check(half * 10000 + half));
  }
  ASSERT_NO_FATAL_FAILURE(check(99'999'999));
}

}  // namespace
}  // namespace nucore
