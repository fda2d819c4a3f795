/*
 * Tests the JSON reader in four parts: whole-document validity through json_is_valid, JsonReader
 * reading strings, unsigned integers, objects and arrays, CompactJson's integer bounds, and the
 * reader's behaviour after a failure. Each table case pairs an input with the expected result, and
 * SCOPED_TRACE names the input when a check fails. When simdjson is available, DocumentMaker
 * produces random valid and mutated documents from fixed seeds. simdjson then serves as the oracle
 * for validity and for decoded string contents. Documents whose numbers simdjson cannot hold are
 * skipped there, since the two parsers differ on those by design.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "json/json_reader.hpp"

#ifdef NUCORE_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace nucore {
namespace {

// Wraps `inner` in `levels` brackets on each side; nested(2, "1") gives "[[1]]". In the depth
// cases, 126 arrays around an object make 127 levels and are accepted, while an array inside that
// object makes 128 and is refused.
std::string nested(size_t levels, std::string_view inner = "") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// Covers whitespace, literals, separators, strict number syntax, escapes and surrogate pairing,
// raw UTF-8 (overlong, encoded surrogate, above U+10FFFF, truncated) and the nesting limit.
TEST(JsonReader, ValidAndInvalidDocuments) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      // White space: only space, tab, line feed, carriage return.
      {" \t\r\n{} \t\r\n", true},
      {"\f{}", false},
      {"{}\v", false},
      {"\xEF\xBB\xBF{}", false},  // a byte-order mark is not white space
      {"", false},
      {"  ", false},
      {"{}{}", false},
      {"{} x", false},
      // Literals and structure.
      {"[true,false,null]", true},
      {"[tru]", false},
      {"[nul]", false},
      {"nullx", false},
      {"[1,]", false},
      {"[,1]", false},
      {"[1 2]", false},
      {"{\"a\":1,}", false},
      {"{\"a\" 1}", false},
      {"{\"a\":}", false},
      {"{1:2}", false},
      {"{\"a\":1\"b\":2}", false},
      {"[}", false},
      {"{]", false},
      {"[", false},
      {"{\"a\":[{}]}", true},
      // Numbers: any size and precision, strict syntax.
      {"[0,-0,1.5,-0.0e-0,1E+2,1e-2,123456789012345678901234567890.5e999]", true},
      {"01", false},
      {"-", false},
      {"1.", false},
      {".5", false},
      {"+1", false},
      {"1e", false},
      {"1e+", false},
      {"0x1", false},
      {"NaN", false},
      {"Infinity", false},
      {"-Infinity", false},
      // Strings.
      {R"(["\"\\\/\b\f\n\r\t\u0000\u00e9\uD83D\uDE00"])", true},
      {R"(["\x"])", false},
      {R"(["\u12"])", false},
      {R"(["\u12G4"])", false},
      {R"(["\ud800"])", false},        // lone high surrogate
      {R"(["\udc00"])", false},        // lone low surrogate
      {R"(["\ud800\u0041"])", false},  // high surrogate without its low half
      {R"(["\ud800\ud800"])", false},
      {R"(["\udc00\ud800"])", false},
      {"[\"\x01\"]", false},  // unescaped control byte
      {"[\"\x1f\"]", false},
      {"[\"\x7f\"]", true},
      {"[\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\"]", true},
      {"[\"\xC0\x80\"]", false},      // overlong
      {"[\"\xED\xA0\x80\"]", false},  // encoded surrogate
      {"[\"\xF4\x90\x80\x80\"]", false},
      {"[\"\xC3\"]", false},
      {"[\"abc", false},
      {"[\"\\", false},
      {"\xC3\xA9", false},  // non-ASCII outside a string
      // Nesting: 127 levels are accepted, 128 are not.
      {nested(127), true},
      {nested(128), false},
      {nested(126, "{\"a\":1}"), true},
      {nested(126, "{\"a\":[]}"), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "document: " << c.text);
    EXPECT_EQ(json_is_valid(c.text), c.valid);
  }
}

TEST(JsonReader, ReadsStringsUnescaped) {
  struct Case {
    std::string json;
    std::string value;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("")", ""},
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0000x")", std::string("\0x", 2)},
      {R"("\u0001")", "\x01"},
      {R"("\u00e9\u4E2D")", "\xC3\xA9\xE4\xB8\xAD"},
      {R"("\uD83D\uDE00!")", "\xF0\x9F\x98\x80!"},
      {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
      {"\"\xC3\xA9 raw\"", "\xC3\xA9 raw"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.json);
    JsonReader r(c.json);
    std::string scratch;
    const auto s = r.read_string(scratch);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, c.value);
    // finish succeeding shows read_string consumed the whole value and left nothing after it.
    EXPECT_TRUE(r.finish());
  }
  // Without escapes the result is a view into the text itself.
  const std::string text = R"(  "view")";
  JsonReader r(text);
  std::string scratch;
  const auto s = r.read_string(scratch);
  ASSERT_TRUE(s.has_value());
  // Offset 3 skips the two leading spaces and the opening quote, so a matching pointer proves the
  // string was not copied into scratch.
  EXPECT_EQ(s->data(), text.data() + 3);
}

// read_u64(max) accepts only a plain integer up to max, including "-0". It gives nullopt for
// anything above max, a negative value, a fraction, an exponent or a non-number.
TEST(JsonReader, ReadsUnsignedIntegers) {
  struct Case {
    const char *json;
    uint64_t max;
    std::optional<uint64_t> value;
  };
  const Case cases[] = {
      {"0", UINT64_MAX, 0},
      {"-0", UINT64_MAX, 0},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"99999999999999999999", UINT64_MAX, std::nullopt},
      {"4294967295", 4294967295u, 4294967295u},
      {"4294967296", 4294967295u, std::nullopt},
      {"-1", UINT64_MAX, std::nullopt},
      {"-0.0", UINT64_MAX, std::nullopt},
      {"1.0", UINT64_MAX, std::nullopt},
      {"1e2", UINT64_MAX, std::nullopt},
      {"1E0", UINT64_MAX, std::nullopt},
      {"\"1\"", UINT64_MAX, std::nullopt},
      {"null", UINT64_MAX, std::nullopt},
      {"true", UINT64_MAX, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.json);
    JsonReader r(c.json);
    const auto v = r.read_u64(c.max);
    EXPECT_EQ(v, c.value);
    // finish is checked only after a successful read; a refused value leaves the reader failed,
    // and finish then returns false, as FailureIsSticky shows.
    if (v) {
      EXPECT_TRUE(r.finish());
    }
  }
  // For "01", read_u64 reads the leading 0 and stops. The stray "1" is caught by finish, not by
  // the read.
  JsonReader leading_zero("01");
  EXPECT_EQ(leading_zero.read_u64(), 0u);
  EXPECT_FALSE(leading_zero.finish());
}

// The compact reader's integers: digits only, with the bound checked the
// same on both sides of nineteen digits.
TEST(CompactJson, ReadsIntegersUpToTheBound) {
  struct Case {
    const char *text;
    uint64_t max;
    std::optional<uint64_t> value;
  };
  // The cases straddle nineteen digits. 9999999999999999999 passes under UINT64_MAX and is refused
  // when max is one less. Twenty-digit values pass up to 18446744073709551615, and twenty-one
  // digits are refused. A following '}' or ',' ends the digits without failing. Unlike JsonReader,
  // "01" is refused outright.
  const Case cases[] = {
      {"0}", UINT64_MAX, 0},
      {"7", UINT64_MAX, 7},
      {"9999999999999999999,", UINT64_MAX, 9999999999999999999u},
      {"9999999999999999999", 9999999999999999998u, std::nullopt},
      {"10000000000000000000", UINT64_MAX, 10000000000000000000u},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"99999999999999999999", UINT64_MAX, std::nullopt},
      {"100000000000000000000", UINT64_MAX, std::nullopt},
      {"4294967295", 4294967295u, 4294967295u},
      {"4294967296", 4294967295u, std::nullopt},
      {"01", UINT64_MAX, std::nullopt},
      {"", UINT64_MAX, std::nullopt},
      {"-1", UINT64_MAX, std::nullopt},
      {"1.5", UINT64_MAX, std::nullopt},
      {"1e3", UINT64_MAX, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    CompactJson in(c.text);
    EXPECT_EQ(in.integer(c.max), c.value);
  }
}

TEST(JsonReader, WalksObjectsAndArrays) {
  const std::string text = R"({"a\u0062":[1,{"x":null}],"n":null,"s":"v","":7})";
  JsonReader r(text);
  ASSERT_TRUE(r.begin_object());
  std::vector<std::string> names;
  std::string scratch;
  for (;;) {
    const JsonStep s = r.next_member();
    if (s == JsonStep::kEnd) break;
    ASSERT_EQ(s, JsonStep::kItem);
    names.emplace_back(r.member_name());
    if (names.back() == "n") {
      EXPECT_EQ(r.peek(), JsonKind::kNull);
      EXPECT_TRUE(r.read_null());
    } else if (names.back() == "s") {
      EXPECT_FALSE(r.read_null());  // consumes nothing
      EXPECT_EQ(r.read_string(scratch), "v");
    } else if (names.back() == "") {
      EXPECT_EQ(r.read_u64(), 7u);
    } else {
      EXPECT_EQ(r.peek(), JsonKind::kArray);
      EXPECT_TRUE(r.skip_value());
    }
  }
  EXPECT_TRUE(r.finish());
  EXPECT_EQ(names, (std::vector<std::string>{"ab", "n", "s", ""}));

  // In "[[],[1]]", the first inner array ends immediately with kEnd, the second yields one item,
  // and the two final kEnd steps close the inner and then the outer array.
  JsonReader arr("[[],[1]]");
  ASSERT_TRUE(arr.begin_array());
  ASSERT_EQ(arr.next_element(), JsonStep::kItem);
  ASSERT_TRUE(arr.begin_array());
  EXPECT_EQ(arr.next_element(), JsonStep::kEnd);
  ASSERT_EQ(arr.next_element(), JsonStep::kItem);
  ASSERT_TRUE(arr.begin_array());
  ASSERT_EQ(arr.next_element(), JsonStep::kItem);
  EXPECT_EQ(arr.read_u64(), 1u);
  EXPECT_EQ(arr.next_element(), JsonStep::kEnd);
  EXPECT_EQ(arr.next_element(), JsonStep::kEnd);
  EXPECT_TRUE(arr.finish());
}

// Once read_string fails on the bare x, every later call refuses: peek gives kNone, next_member
// kFail, skip_value and finish false, so the "b" member is never reached.
TEST(JsonReader, FailureIsSticky) {
  JsonReader r(R"({"a":x,"b":1})");
  ASSERT_TRUE(r.begin_object());
  ASSERT_EQ(r.next_member(), JsonStep::kItem);
  std::string scratch;
  EXPECT_FALSE(r.read_string(scratch).has_value());
  EXPECT_TRUE(r.failed());
  EXPECT_EQ(r.peek(), JsonKind::kNone);
  EXPECT_EQ(r.next_member(), JsonStep::kFail);
  EXPECT_FALSE(r.skip_value());
  EXPECT_FALSE(r.finish());
}

#ifdef NUCORE_HAVE_SIMDJSON

// Random JSON-like documents: valid ones from a small grammar, and broken
// ones made by mutating them.
class DocumentMaker {
 public:
  explicit DocumentMaker(uint32_t seed) : rng_(seed) {}

  std::string valid() {
    std::string out;
    value(out, 0);
    space(out);
    return out;
  }

  // Applies 1 to 3 edits, each deleting, inserting or overwriting one byte with a byte from
  // kBytes. An edit can still leave a valid document, so the oracle test asks simdjson for the
  // expected result rather than assuming refusal.
  std::string mutated() {
    std::string doc = valid();
    static const std::string kBytes = "\"\\{}[],:0-.eEu+x \t\x01\x7f\x80\xC3\xED\xF0\xFFn";
    const int edits = 1 + pick(3);
    for (int i = 0; i < edits; ++i) {
      // On an empty document, at stays 0 and only an insertion changes anything.
      const size_t at = doc.empty() ? 0 : static_cast<size_t>(pick(static_cast<int>(doc.size())));
      const char b = kBytes[static_cast<size_t>(pick(static_cast<int>(kBytes.size())))];
      switch (pick(3)) {
        case 0:
          if (!doc.empty()) doc.erase(at, 1);
          break;
        case 1:
          doc.insert(doc.begin() + static_cast<std::ptrdiff_t>(at), b);
          break;
        default:
          if (!doc.empty()) doc[at] = b;
          break;
      }
    }
    return doc;
  }

  std::string string_value() {
    std::string out;
    string(out);
    return out;
  }

 private:
  // Uniform in [0, n - 1], drawn from the shared rng_, so the seed fixes every document.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // Each loop continues with probability 1/4, so most calls add no whitespace.
  void space(std::string &out) {
    static const char kSpace[] = {' ', '\t', '\n', '\r'};
    while (pick(4) == 0) out.push_back(kSpace[pick(4)]);
  }

  void string(std::string &out) {
    static const char *const kPieces[] = {
        "a",
        "Z",
        "0",
        " ",
        "\\\"",
        "\\\\",
        "\\/",
        "\\b",
        "\\f",
        "\\n",
        "\\r",
        "\\t",
        "\\u0000",
        "\\u001F",
        "\\u00e9",
        "\\uFFFF",
        "\\uD83D\\uDE00",
        "\xC3\xA9",
        "\xE4\xB8\xAD",
        "\xF0\x9F\x98\x80",
        "\x7f",
        "{",
        "]",
        ":",
    };
    out.push_back('"');
    const int n = pick(6);
    for (int i = 0; i < n; ++i) out.append(kPieces[pick(static_cast<int>(std::size(kPieces)))]);
    out.push_back('"');
  }

  // Writes an optional minus, then 0 or a nonzero digit with up to 12 more, an optional 1 to 5
  // digit fraction and an optional 1 or 2 digit exponent.
  void number(std::string &out) {
    if (pick(3) == 0) out.push_back('-');
    if (pick(3) == 0) {
      out.push_back('0');
    } else {
      out.push_back(static_cast<char>('1' + pick(9)));
      for (int i = pick(12); i > 0; --i) out.push_back(static_cast<char>('0' + pick(10)));
    }
    if (pick(3) == 0) {
      out.push_back('.');
      for (int i = 1 + pick(5); i > 0; --i) out.push_back(static_cast<char>('0' + pick(10)));
    }
    if (pick(4) == 0) {
      out.push_back(pick(2) ? 'e' : 'E');
      if (pick(2)) out.push_back(pick(2) ? '+' : '-');
      for (int i = 1 + pick(2); i > 0; --i) out.push_back(static_cast<char>('0' + pick(10)));
    }
  }

  // From depth 6 on, kind is 2 + pick(4), that is 2 to 5, so only strings, numbers and literals
  // appear and nesting stops. Kinds 4 and 5 both become literals. Containers get 0 to 3 members,
  // with string() supplying object keys.
  void value(std::string &out, int depth) {
    space(out);
    const int kind = depth >= 6 ? 2 + pick(4) : pick(6);
    switch (kind) {
      case 0:
      case 1: {
        const bool object = kind == 0;
        out.push_back(object ? '{' : '[');
        const int n = pick(4);
        for (int i = 0; i < n; ++i) {
          if (i) out.push_back(',');
          if (object) {
            space(out);
            string(out);
            space(out);
            out.push_back(':');
          }
          value(out, depth + 1);
        }
        space(out);
        out.push_back(object ? '}' : ']');
        break;
      }
      case 2:
        string(out);
        break;
      case 3:
        number(out);
        break;
      default: {
        static const char *const kLiterals[] = {"true", "false", "null"};
        out.append(kLiterals[pick(3)]);
        break;
      }
    }
    space(out);
  }

  std::mt19937 rng_;
};

// Where the rules differ: simdjson refuses numbers beyond the range of
// 64-bit integers and doubles, which a skipped value may hold here.
bool has_out_of_range_number(std::string_view doc) {
  size_t run = 0;
  for (size_t i = 0; i < doc.size(); ++i) {
    if (doc[i] >= '0' && doc[i] <= '9') {
      // A run of 19 or more digits is flagged wherever it lies, even inside a string; a flagged
      // document is merely not compared.
      if (++run >= 19) return true;
    } else {
      run = 0;
    }
    if ((doc[i] == 'e' || doc[i] == 'E') && i + 1 < doc.size()) {
      size_t j = i + 1;
      if (doc[j] == '+' || doc[j] == '-') ++j;
      size_t digits = 0;
      while (j < doc.size() && doc[j] >= '0' && doc[j] <= '9') ++j, ++digits;
      // An exponent of three or more digits, such as 1e999, is flagged.
      if (digits >= 3) return true;
    }
  }
  return false;
}

bool simdjson_accepts(simdjson::dom::parser &parser, const std::string &doc) {
  // simdjson parses only padded input, so the document is copied into a padded_string.
  simdjson::padded_string padded(doc);
  return parser.parse(padded).error() == simdjson::SUCCESS;
}

// Odd iterations use valid(), even ones mutated(). There are exactly 20000 valid() calls, so more
// than 20000 accepted documents means some mutated ones are accepted too. The 5000 refusals make
// sure invalid input is actually exercised.
TEST(JsonReaderOracle, AgreesWithSimdjsonOnValidity) {
  DocumentMaker maker(20240611);
  simdjson::dom::parser parser;
  size_t valid = 0;
  size_t invalid = 0;
  for (int i = 0; i < 40000; ++i) {
    const std::string doc = (i % 2) ? maker.valid() : maker.mutated();
    if (has_out_of_range_number(doc)) continue;
    const bool expected = simdjson_accepts(parser, doc);
    ASSERT_EQ(json_is_valid(doc), expected) << "document: " << doc;
    (expected ? valid : invalid)++;
  }
  EXPECT_GT(valid, 20000u);
  EXPECT_GT(invalid, 5000u);
}

// Every string_value() document is a valid string, so simdjson must parse it. The decoded bytes of
// both parsers must then match exactly.
TEST(JsonReaderOracle, AgreesWithSimdjsonOnStringContent) {
  DocumentMaker maker(7);
  simdjson::dom::parser parser;
  for (int i = 0; i < 20000; ++i) {
    const std::string doc = maker.string_value();
    simdjson::padded_string padded(doc);
    std::string_view theirs;
    ASSERT_EQ(parser.parse(padded).get_string().get(theirs), simdjson::SUCCESS) << doc;
    JsonReader r(doc);
    std::string scratch;
    const auto ours = r.read_string(scratch);
    ASSERT_TRUE(ours.has_value()) << doc;
    EXPECT_EQ(*ours, theirs) << doc;
  }
}

#endif  // NUCORE_HAVE_SIMDJSON

}  // namespace
}  // namespace nucore
