#include "line/address_prefix.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace nucore {
namespace {

TEST(AddressPrefix, ReadsTheDecimalBeforeTheFirstSemicolon) {
  const struct {
    std::string_view line;
    uint32_t address;
  } cases[] = {
      {"42;d.ON.AAAAAAAA|", 42},
      {"1;2;d.ON.AAAAAAAA|", 1},  // the first ';' ends the prefix
      {"+7;x", 7},
      {"007;x", 7},
      {"4294967295;x", 4294967295u},
      // Unicode white space at either end: ASCII, U+0085, U+00A0, U+1680,
      // U+2000, U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
      {" \t\n\v\f\r9\r\n;x", 9},
      {"\xC2\x85\xC2\xA0"
       "10\xE1\x9A\x80;x",
       10},
      {"\xE2\x80\x80\xE2\x80\x8A"
       "11\xE2\x80\xA8\xE2\x80\xA9;x",
       11},
      {"\xE2\x80\xAF\xE2\x81\x9F"
       "12\xE3\x80\x80;x",
       12},
      // Not an address: 0.
      {"d.ON.AAAAAAAA|", 0},
      {";x", 0},
      {" ;x", 0},
      {"+;x", 0},
      {"++1;x", 0},
      {"-1;x", 0},
      {"4294967296;x", 0},
      {"1 2;x", 0},
      {"12a;x", 0},
      {"0x1F;x", 0},
      {"\xE2\x80\x8B"
       "5;x",
       0},  // U+200B is no white space
      {"\xE2\x80\x41"
       "5;x",
       0},  // nor is a broken sequence that starts like one
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(line_prefix_address(c.line), c.address);
  }
}

TEST(AddressPrefix, TheLineFollowsTheFirstSemicolon) {
  EXPECT_EQ(line_after_prefix("42;d.ON.A|"), "d.ON.A|");
  EXPECT_EQ(line_after_prefix("1;a;b"), "a;b");
  EXPECT_EQ(line_after_prefix("d.ON.A|"), "d.ON.A|");
  EXPECT_EQ(line_after_prefix(";"), "");
}

}  // namespace
}  // namespace nucore
