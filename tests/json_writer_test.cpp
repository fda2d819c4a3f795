/*
 * Tests the JSON writer's escaping and number formatting. append_json_string escapes only the
 * quote, the backslash and control bytes, passing '/', DEL and UTF-8 through unchanged.
 * append_json_double writes the shortest digits that read back, always in plain decimal with a
 * point, and writes non-finite values as null. A random check confirms that values with four
 * decimal places read back exactly through strtod.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "json/json_writer.hpp"

namespace nucore {
namespace {

std::string str(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

std::string num(double v) {
  std::string out;
  append_json_double(out, v);
  return out;
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControls) {
  EXPECT_EQ(str(""), R"("")");
  EXPECT_EQ(str("plain text"), R"("plain text")");
  EXPECT_EQ(str("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(str("\b\t\n\f\r"), R"("\b\t\n\f\r")");
  EXPECT_EQ(str(std::string_view("\x00\x01\x1f", 3)), R"("\u0000\u0001\u001f")");
  EXPECT_EQ(str("\x0b\x1a"), R"("\u000b\u001a")");
  // '/', DEL and non-ASCII UTF-8 pass unchanged.
  EXPECT_EQ(str("/\x7f\xc3\xa9\xe2\x82\xac"), "\"/\x7f\xc3\xa9\xe2\x82\xac\"");
  EXPECT_EQ(str("x\ny\"z"), R"("x\ny\"z")");
}

TEST(JsonWriter, WritesDoublesShortestWithAPoint) {
  // 0.1 + 0.2 needs seventeen digits to read back, and 1e21 is spelled out in full with ".0"
  // rather than an exponent.
  const std::pair<double, const char *> cases[] = {
      {21.5, "21.5"},
      {0.0, "0.0"},
      {-3.25, "-3.25"},
      {0.0001, "0.0001"},
      {0.2205, "0.2205"},
      {1.0, "1.0"},
      {-1.0, "-1.0"},
      {100.0, "100.0"},
      {123456.7891, "123456.7891"},
      {0.1 + 0.2, "0.30000000000000004"},
      {922337203685477.5807, "922337203685477.6"},
      {-922337203685477.5808, "-922337203685477.6"},
      {1e21, "1000000000000000000000.0"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto &[v, text] : cases) EXPECT_EQ(num(v), text);
  EXPECT_EQ(num(std::numeric_limits<double>::denorm_min()).size(), 326u);  // "0.", 323 zeros, "5"
}

TEST(JsonWriter, SensorValuesReadBackExactly) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // The random 64-bit value is shifted right by 0 to 62 bits, spreading magnitudes from one
    // digit to nineteen. It is then divided by 10000 to give four decimal places.
    const auto raw = static_cast<int64_t>(rng()) >> (rng() % 63);
    const double v = static_cast<double>(raw) / 10000.0;
    const std::string text = num(v);
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    ASSERT_NE(text.find('.'), std::string::npos) << text;
    ASSERT_NE(text.back(), '.') << text;
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
  }
}

}  // namespace
}  // namespace nucore
