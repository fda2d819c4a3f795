/*
 * Tests the text a unit string becomes and the two helpers behind it. encode_unit splits the unit
 * at "/" and trims each piece. Each piece is separated into a trailing digit exponent and a base,
 * and the base's leading number becomes a multiplier written before a comma. The remaining name is
 * lowercased in ASCII and looked up in the compressor's unit codes, and a name without a code is
 * written as given. leading_number finds the longest number prefix and its double value, and
 * trim_unicode_space strips White_Space code points from both ends.
 */
#include "compress/unit_text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <random>
#include <regex>
#include <string>

namespace nucore {
namespace {

// Names are stored as given, so they must already be lowercase for the folded lookups to find
// them.
Compressor with_units(std::initializer_list<std::pair<const char *, const char *>> units) {
  Compressor c;
  c.scale = 100;
  for (const auto &[name, code] : units) c.unit_codes.emplace(name, code);
  return c;
}

struct UnitCase {
  const char *unit;
  const char *text;
};

TEST(EncodeUnit, WritesPiecesWithMultipliersAndPrefixes) {
  const Compressor c = with_units({});
  // With no codes, names pass through unchanged and these cases show only the multiplier and
  // exponent handling. A multiplier gets the largest prefix tried that leaves it whole. Since 1e12
  // W becomes 1000 GW, giga is the largest tried. A multiplier below 1, negative, or whole at no
  // prefix is multiplied by the scale of 100 instead.
  const UnitCase cases[] = {
      {"m/s2", "m/s2"},
      {"1000W", "1,kW"},
      {"5000m2", "5,km2"},
      {"20m", "2,dam"},
      {"1500000000Hz", "oc,MHz"},  // 1.5 G is not whole, 1500 M is
      {"0.5V", "O,V"},             // below 1: scaled, 50
      {"15s", "f,s"},              // 1.5 da is not whole
      {"-1000m", "-g8,m"},         // negative multipliers take no prefix
      {"1e12W", "g8,GW"},
      {"2e3W", "2,kW"},
      {"1.5e9Hz", "oc,MHz"},
      {"+5V", "5,V"},
      {"-0.5V", "-O,V"},
      {"0.25l", "p,l"},
      {"0V", "0,V"},
      {"1000.0000000001m", "1,km"},  // whole within the tolerance
      {"1000.000001m", "q0U,m"},     // not whole: scaled, 100000
      {"7", "7"},                    // all exponent, empty name
      {"x10", "x10"},
      {"1e", "1,e"},
      {"1.5", "1,5"},  // base "1." is wholly a number, exponent 5
      {"5.", "5,"},
      {".5", ".5"},  // base "." is no number: name ".", exponent 5
      {"m/2", "m/2"},
      {"m/", "m/"},
      {"/", "/"},
      {"//", "//"},
      {"kg/m/s2", "kg/m/s2"},
      {"nanometer", "0,ometer"},  // NaN encodes as 0
      {"infrared", "0,rared"},
      {"INFINITYx", "0,x"},
      {"-inf", "0,"},
      {"nan2", "0,2"},
      {"1e400W", "0,W"},
      {"-1e400W", "0,W"},
      {"1e-400W", "0,W"},
      {"°C", "°C"},
      {"µm", "µm"},
      {"5µm", "5,µm"},
      {"\xC2\xB5"
       "2",
       "\xC2\xB5"
       "2"},
      {" 5 km ", "5, km"},
      {"\t1000W\n/\xC2\xA0s2\xE3\x80\x80", "1,kW/s2"},
      {"Unknown", "Unknown"},
      {" unknown", "unknown"},
      {"unknown/s", "unknown/s"},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.unit);
    EXPECT_EQ(encode_unit(c, tc.unit), tc.text);
  }
}

// "" and exactly "unknown" give "Z" even though codes exist for them; "UNKNOWN" and " unknown"
// miss that check, so it must happen before folding and trimming, and they reach the lookup and
// find "U".
TEST(EncodeUnit, EmptyAndUnknownGiveZ) {
  const Compressor c = with_units({{"unknown", "U"}, {"", "E"}});
  EXPECT_EQ(encode_unit(c, ""), "Z");
  EXPECT_EQ(encode_unit(c, "unknown"), "Z");
  EXPECT_EQ(encode_unit(c, "UNKNOWN"), "U");
  EXPECT_EQ(encode_unit(c, " unknown"), "U");
}

TEST(EncodeUnit, LooksNamesUpInTheUnitCodes) {
  const Compressor c = with_units(
      {{"km", "K"}, {"dam", "D"}, {"kw", "KW"}, {"celsius", "C"}, {"", "E"}, {"°c", "dC"}});
  // The prefix joins the name before lookup: 5000m2 becomes 5 and "km" with exponent 2, found as
  // "K".
  const UnitCase cases[] = {
      {"5000m2", "5,K2"},                     // prefix then lookup
      {"20m", "2,D"},     {"1000W", "1,KW"},  // "kW" folds to "kw"
      {"Celsius", "C"},   {"celsius/KM2", "C/K2"},
      {"°C", "dC"},       {"m/", "m/E"},  // the empty name has a code here
      {"1.5", "1,E5"},    {"m/2", "m/E2"},
      {"Meter", "Meter"},  // unknown names keep their case
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.unit);
    EXPECT_EQ(encode_unit(c, tc.unit), tc.text);
  }
}

TEST(EncodeUnit, MultiplierTextFollowsTheScale) {
  Compressor c;
  c.scale = 10000;
  // At scale 10000, 0.5 becomes 5000 before it is written, while 3 is whole and stays unscaled.
  EXPECT_EQ(encode_unit(c, "0.5V"), "1iE,V");  // 5000
  EXPECT_EQ(encode_unit(c, "3V"), "3,V");      // whole: unscaled
  c.scale = 1;
  EXPECT_EQ(encode_unit(c, "0.5V"), "0,V");  // 0.5 ties to even 0
  EXPECT_EQ(encode_unit(c, "1.5V"), "2,V");  // 1.5 ties to even 2
}

struct NumberCase {
  const char *text;
  size_t length;  // 0: no number
  double value;
};

TEST(LeadingNumber, TakesTheLongestNumberPrefix) {
  const double inf = INFINITY;
  // A sign or dot alone is no number, and "1e" and "1e+" stop before the unfinished exponent.
  // Overflow gives ±infinity and underflow gives 0, keeping the sign. 9007199254740993 is 2^53 +
  // 1, halfway between two doubles, so it rounds to the even 2^53.
  const NumberCase cases[] = {
      {"5", 1, 5},
      {"5.", 2, 5},
      {".5", 2, 0.5},
      {".", 0, 0},
      {"-", 0, 0},
      {"+", 0, 0},
      {"+.", 0, 0},
      {"+.5e-1x", 6, 0.05},
      {"1e", 1, 1},
      {"1e+", 1, 1},
      {"1E5", 3, 1e5},
      {"1.e2", 4, 100},
      {"12.5kW", 4, 12.5},
      {"1.2.3", 3, 1.2},
      {"0x10", 1, 0},
      {"1_000", 1, 1},
      {"infinity", 8, inf},
      {"infinit", 3, inf},
      {"INFx", 3, inf},
      {"-Inf", 4, -inf},
      {"in", 0, 0},
      {"e5", 0, 0},
      {"x1", 0, 0},
      {"", 0, 0},
      {"1e400", 5, inf},
      {"-1e400", 6, -inf},
      {"1e-400", 6, 0},
      {"2e-324", 6, 0},
      {"0.00001e999999999999999999", 26, inf},
      {"1000e-999999999999999999", 24, 0},
      {"٣", 0, 0},
      {" 5", 0, 0},
      {"0.1", 3, 0.1},
      {"9007199254740993", 16, 9007199254740992.0},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.text);
    const auto n = leading_number(tc.text);
    if (tc.length == 0) {
      EXPECT_FALSE(n.has_value());
      continue;
    }
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->length, tc.length);
    EXPECT_EQ(n->value, tc.value);
    // signbit separates -0 from +0, which EXPECT_EQ on the values accepts as equal.
    EXPECT_EQ(std::signbit(n->value), std::signbit(tc.value));
  }
  // NaN never equals itself, so these cases are checked with isnan outside the table.
  for (const char *text : {"nan", "NaN", "-nan", "+NAN", "nanometer"}) {
    SCOPED_TRACE(text);
    const auto n = leading_number(text);
    ASSERT_TRUE(n.has_value());
    EXPECT_TRUE(std::isnan(n->value));
  }
}

// The grammar written as a regular expression and the C library's strtod
// (in the "C" locale) as oracles, over many short random texts.
TEST(LeadingNumber, AgreesWithARegexAndStrtod) {
  // The regex matches a whole number only, which is why the loop below tests prefixes.
  const std::regex number(
      R"([+-]?((\d+\.?\d*|\.\d+)([eE][+-]?\d+)?|[iI][nN][fF]([iI][nN][iI][tT][yY])?|[nN][aA][nN]))");
  const std::string alphabet = "0123456789..eE+-+-infINFtyTYaAx";
  // With a fixed seed, every run draws the same texts, so a failure repeats.
  std::mt19937 rng(20240611);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    // Texts are 0 to 9 characters; dot, plus and minus appear twice in the alphabet, and 'x' is
    // its only letter not found in inf, infinity or nan.
    const size_t len = rng() % 10;
    for (size_t k = 0; k < len; ++k) text += alphabet[rng() % alphabet.size()];
    size_t expected = 0;
    // Prefixes are tried from the longest down, so expected is the longest full match, or 0 when
    // none matches.
    for (size_t l = text.size(); l > 0; --l) {
      if (std::regex_match(text.begin(), text.begin() + static_cast<long>(l), number)) {
        expected = l;
        break;
      }
    }
    SCOPED_TRACE(text);
    const auto n = leading_number(text);
    ASSERT_EQ(n ? n->length : 0, expected);
    if (!n) continue;
    const std::string prefix = text.substr(0, expected);
    // The value must equal strtod's result for the same prefix, sign included; a NaN only needs a
    // NaN back.
    const double oracle = std::strtod(prefix.c_str(), nullptr);
    if (std::isnan(oracle)) {
      EXPECT_TRUE(std::isnan(n->value));
    } else {
      EXPECT_EQ(n->value, oracle);
      EXPECT_EQ(std::signbit(n->value), std::signbit(oracle));
    }
  }
}

TEST(TrimUnicodeSpace, TrimsWhiteSpaceCodePointsOnly) {
  const std::string all_space =
      "\t\n\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x85\xE2\x80\x8A"
      "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80";
  // Every code point in all_space comes off both ends, while the space inside "k m" stays.
  EXPECT_EQ(trim_unicode_space(all_space + "k m" + all_space), "k m");
  // A text of nothing but spaces trims to empty.
  EXPECT_EQ(trim_unicode_space(all_space), "");
  EXPECT_EQ(trim_unicode_space(""), "");
  // Not White_Space: zero width space U+200B, U+180E, U+FEFF, the
  // information separators 0x1C..0x1F; and no trimming inside.
  for (const std::string kept :
       {"\xE2\x80\x8Bm", "\xE1\xA0\x8Em", "\xEF\xBB\xBFm", "\x1Cm", "m\x1F", "m\xE2\x80\x8B"}) {
    // Each of these texts comes back unchanged.
    EXPECT_EQ(trim_unicode_space(kept), kept);
  }
  // A non-space character ending in a space-like byte is not trimmed.
  EXPECT_EQ(trim_unicode_space("m\xC3\xA0"), "m\xC3\xA0");        // à: C3 A0
  EXPECT_EQ(trim_unicode_space("\xE2\x82\xAC"), "\xE2\x82\xAC");  // €
}

}  // namespace
}  // namespace nucore
