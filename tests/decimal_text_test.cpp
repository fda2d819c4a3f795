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

}  // namespace
}  // namespace nucore
