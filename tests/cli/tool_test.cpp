// The nucore tool's own pieces: its JSON reader and writer, packet text, the
// fact form and its records, and its model of what a receiver reports, which
// is checked against the library itself.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "brenvolquist_nucore.h"
#include "fact.hpp"
#include "json.hpp"
#include "library.hpp"
#include "packet_text.hpp"
#include "vocabulary.hpp"

namespace nucore::tool {
namespace {

// The error text is dropped, so only whether parsing succeeded is seen.
std::optional<JsonValue> parse(std::string_view text) {
  std::string error;
  return parse_json(text, error);
}

TEST(ToolJson, ReadsEveryKindOfValue) {
  const auto v = parse(R"( {"a":[1,-0,2.5e3,true,false,null,"\u00e9\ud83d\ude00\n"],"b":{}} )");
  ASSERT_TRUE(v);
  const JsonValue *a = v->find("a");
  ASSERT_TRUE(a && a->is(JsonValue::Kind::kArray));
  ASSERT_EQ(a->elements.size(), 7u);
  EXPECT_TRUE(a->elements[0].integral);
  EXPECT_EQ(a->elements[0].number, 1);
  EXPECT_FALSE(a->elements[2].integral);
  EXPECT_EQ(a->elements[2].number, 2500);
  EXPECT_TRUE(a->elements[3].boolean);
  EXPECT_TRUE(a->elements[5].is(JsonValue::Kind::kNull));
  EXPECT_EQ(a->elements[6].text, "\xC3\xA9\xF0\x9F\x98\x80\n");
  EXPECT_TRUE(v->find("b")->is(JsonValue::Kind::kObject));
}

TEST(ToolJson, RefusesWhatIsNotStrictJson) {
  // 127 levels of nesting are accepted and 128 are refused, which places the depth limit between
  // them.
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse(deep_ok));
  // Refused: empty input, trailing commas, a leading zero, bare or unfinished decimals and
  // exponents, a plus sign, truncated words, trailing text, an unclosed string, lone surrogates,
  // an unknown escape, a raw tab, malformed or overlong UTF-8, non-string keys, too deep nesting
  // and single quotes.
  const std::vector<std::string> bad = {"",
                                        "{",
                                        R"({"a":1,})",
                                        "[1,]",
                                        "01",
                                        "1.",
                                        ".5",
                                        "-",
                                        "1e",
                                        "+1",
                                        "nul",
                                        "[1] x",
                                        R"("abc)",
                                        R"("\ud800")",
                                        R"("\udc00")",
                                        R"("\x")",
                                        "\"a\tb\"",
                                        "\"\xC3\x28\"",
                                        "\"\xC0\xAF\"",
                                        "{1:2}",
                                        too_deep,
                                        "'a'"};
  for (const auto &text : bad) EXPECT_FALSE(parse(text)) << text;
}

// Underflow gives a zero with the literal's sign, and overflow gives an infinity. signbit is
// checked because -0.0 == 0.0. The value keeps its literal in `text`.
TEST(ToolJson, NumbersBeyondDoubleReadAsZeroOrInfinity) {
  const std::pair<const char *, double> cases[] = {
      {"1e-400", 0.0}, {"-1e-400", -0.0}, {"1e400", HUGE_VAL}, {"-1e400", -HUGE_VAL}};
  for (const auto &[text, number] : cases) {
    const auto v = parse(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(v->number, number) << text;
    EXPECT_EQ(std::signbit(v->number), std::signbit(number)) << text;
    EXPECT_EQ(v->text, text);
  }
}

// Byte offsets count from zero. In "[1 2]", byte 3 is the '2' where a separator was due. In
// "[01]", 0 is read as a whole number, so the '1' at byte 2 is the error. 200 brackets fail at
// byte 127, which is the 128th bracket.
TEST(ToolJson, ErrorsNameWhatAndWhere) {
  const std::pair<std::string, const char *> cases[] = {
      {R"({"a":1,})", "expected a member, ',' or '}' at byte 7"},
      {"[1 2]", "expected ',' or ']' at byte 3"},
      {R"(["a", "\x"])", "bad string at byte 6"},
      {"[01]", "expected ',' or ']' at byte 2"},
      {"[1.]", "bad number at byte 1"},
      {"[nul]", "unknown word at byte 1"},
      {"[1,", "missing value at byte 3"},
      {"[1] x", "unexpected text after the JSON value at byte 4"},
      {std::string(200, '['), "nested too deeply at byte 127"}};
  for (const auto &[text, message] : cases) {
    std::string error;
    EXPECT_FALSE(parse_json(text, error)) << text;
    EXPECT_EQ(error, message) << text;
  }
}

// Doubles are written with the fewest digits that read back. Integral values keep ".0" up to 1e20,
// and 1e21 switches to exponent form with at least two exponent digits. NaN and infinity become
// null. append_json_number writes an integral value without ".0".
TEST(ToolJson, WritesShortestNumbersAndEscapedStrings) {
  const std::pair<double, const char *> doubles[] = {
      {0.1, "0.1"},        {20.0, "20.0"},         {-3.25, "-3.25"},
      {0.0001, "0.0001"},  {1e21, "1e+21"},        {1e20, "100000000000000000000.0"},
      {1.5e-8, "1.5e-08"}, {std::nan(""), "null"}, {HUGE_VAL, "null"}};
  for (const auto &[value, text] : doubles) {
    std::string out;
    append_json_double(out, value);
    EXPECT_EQ(out, text);
  }
  std::string number;
  append_json_number(number, 1458031648545.0);
  EXPECT_EQ(number, "1458031648545");
  const std::string text = "q\"b\\s\x01\n\x7F\xC3\xA9";
  std::string out;
  append_json_string(out, text);
  EXPECT_EQ(out, "\"q\\\"b\\\\s\\u0001\\n\x7F\xC3\xA9\"");
  const auto back = parse(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text, text);
}

// Strict Base64 refuses leftover bits that are not zero (AB==, AAB=), wrong or misplaced padding,
// missing padding, data after padding, the URL-safe alphabet and spaces. The random round trip
// covers lengths 0 to 39, so every remainder mod 3 is tested.
TEST(ToolPacketText, Base64IsStrict) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", ""},
      {"AA==", std::string(1, '\0')},
      {"AAA=", std::string(2, '\0')},
      {"AB==", {}},
      {"AAB=", {}},
      {"A===", {}},
      {"AA=A", {}},
      {"AA", {}},
      {"AA==AA==", {}},
      {"-_8=", {}},
      {"AA A", {}},
      {"fwE=", std::string("\x7F\x01")}};
  for (const auto &[text, bytes] : cases) EXPECT_EQ(decode_base64(text), bytes) << text;
  std::mt19937 rng(7);
  for (size_t n = 0; n < 40; ++n) {
    std::string bytes(n, '\0');
    for (char &c : bytes) c = static_cast<char>(rng());
    std::string text;
    append_base64(text, bytes);
    EXPECT_EQ(decode_base64(text), bytes);
  }
}

TEST(ToolPacketText, HexAndTheAutomaticChoice) {
  // Hex accepts a space, a 0x prefix or colons between byte pairs. It refuses an odd digit count,
  // a break inside a pair and non-hex digits.
  EXPECT_EQ(decode_hex("7F 01"), std::string("\x7F\x01"));
  EXPECT_EQ(decode_hex("0x7f01"), std::string("\x7F\x01"));
  EXPECT_EQ(decode_hex("7f:01"), std::string("\x7F\x01"));
  for (const char *bad : {"7", "7 f01", "zz", "7f0"}) EXPECT_FALSE(decode_hex(bad)) << bad;
  EXPECT_EQ(hex_bytes("\x0A\xFF"), "0a ff");
  // In automatic mode, the Base64-looking text decodes to 16 bytes, while "7F01" is taken as hex.
  // Forcing each encoding on the same text gives different bytes.
  const auto heart = decode_packet_text("fwEAAATSGAGLz+ZS2wBf6A==", PacketEncoding::kAuto);
  ASSERT_TRUE(heart);
  EXPECT_EQ(heart->size(), 16u);
  EXPECT_EQ(decode_packet_text("7F01", PacketEncoding::kAuto), std::string("\x7F\x01"));
  EXPECT_FALSE(decode_packet_text("7F01", PacketEncoding::kHex) ==
               decode_packet_text("7F01", PacketEncoding::kBase64));
}

// Parse errors and fact errors both go into the same error string.
std::optional<Fact> fact_of(std::string_view line, std::string &error) {
  const auto v = parse_json(line, error);
  if (!v) return std::nullopt;
  return fact_from_json(*v, error);
}

// A sensor without "state" reads as empty, and a null "url" reads as absent.
TEST(ToolFact, ReadsTheJsonLineForm) {
  std::string error;
  const auto fact = fact_of(
      R"({"device_id":"n7","device_state":"ON","timestamp":1700000000123,"src_aid":9,)"
      R"("sensors":[{"id":"t1","state":"OK","value":21.5,"unit":"Cel"},{"id":"h","value":-1}],)"
      R"("geohash":"u33","url":null,"msg":"hi"})",
      error);
  ASSERT_TRUE(fact) << error;
  EXPECT_EQ(fact->device_id, "n7");
  EXPECT_EQ(fact->timestamp, 1700000000123.0);
  ASSERT_EQ(fact->sensors.size(), 2u);
  EXPECT_EQ(fact->sensors[1].state, "");
  EXPECT_EQ(fact->sensors[1].value, -1);
  EXPECT_EQ(fact->geohash, "u33");
  EXPECT_FALSE(fact->url);
  EXPECT_EQ(fact->src_aid, 9u);

  // The written form may differ from the input, but writing what was read back must give the same
  // text again.
  std::string written;
  append_fact_json(written, *fact);
  const auto again = fact_of(written, error);
  ASSERT_TRUE(again) << error;
  std::string rewritten;
  append_fact_json(rewritten, *again);
  EXPECT_EQ(rewritten, written);
}

// Each case must fail with a message containing the given text. Sensors are counted from 1, and
// src_aid must be an integer within 32 bits, so 4294967296 and 1.5 are both refused.
TEST(ToolFact, NamesWhatIsWrongWithALine) {
  const std::pair<const char *, const char *> cases[] = {
      {R"([1])", "a fact is a JSON object"},
      {R"({"timestamp":1})", "missing \"device_id\""},
      {R"({"device_id":"a"})", "missing \"timestamp\""},
      {R"({"device_id":1,"timestamp":1})", "\"device_id\" must be a string"},
      {R"({"device_id":"a","timestamp":1,"sensor":[]})", "unknown member \"sensor\""},
      {R"({"device_id":"a","device_id":"b","timestamp":1})", "given twice"},
      {R"({"device_id":"a","timestamp":1,"sensors":{}})", "\"sensors\" must be an array"},
      {R"({"device_id":"a","timestamp":1,"sensors":[{"id":"t"}]})",
       "missing \"value\" in sensor 1"},
      {R"({"device_id":"a","timestamp":1,"sensors":[{"id":"t","value":1,"x":2}]})",
       "unknown member \"x\" in sensor 1"},
      {R"({"device_id":"a","timestamp":1,"src_aid":4294967296})", "\"src_aid\" must be"},
      {R"({"device_id":"a","timestamp":1,"src_aid":1.5})", "\"src_aid\" must be"},
      {R"({"device_id":"a","timestamp":1,"msg":3})", "\"msg\" must be a string or null"},
  };
  for (const auto &[line, message] : cases) {
    std::string error;
    EXPECT_FALSE(fact_of(line, error)) << line;
    EXPECT_NE(error.find(message), std::string::npos) << line << " -> " << error;
  }
}

TEST(ToolFact, RefusesTextsThatWouldNotComeBack) {
  const Vocabulary &vocabulary = default_vocabulary();
  // The helper starts from a fact that is accepted unchanged, applies one change and returns what
  // fact_problem says about it.
  auto problem = [&](auto change) {
    Fact fact{"n1", "ON", 1, {{"t", "OK", 1, "Cel"}}, {}, {}, {}, {}};
    change(fact);
    return fact_problem(fact, vocabulary);
  };
  EXPECT_FALSE(problem([](Fact &) {}));
  // The fields refuse '.', ';', '>', '#', "{TS}", '|', '@', an http URL and an embedded NUL. An
  // https URL and '/' in a unit are accepted.
  EXPECT_TRUE(problem([](Fact &f) { f.device_id = "a.b"; }));
  EXPECT_TRUE(problem([](Fact &f) { f.device_id = "a;b"; }));
  EXPECT_TRUE(problem([](Fact &f) { f.device_state = "O.N"; }));
  EXPECT_TRUE(problem([](Fact &f) { f.sensors[0].id = "a>b"; }));
  EXPECT_TRUE(problem([](Fact &f) { f.sensors[0].id = "#t"; }));
  EXPECT_TRUE(problem([](Fact &f) { f.sensors[0].id = "t{TS}"; }));
  EXPECT_TRUE(problem([](Fact &f) { f.sensors[0].state = "a|b"; }));
  EXPECT_TRUE(problem([](Fact &f) { f.sensors[0].unit = "m@s"; }));
  EXPECT_TRUE(problem([](Fact &f) { f.geohash = "u3|3"; }));
  EXPECT_TRUE(problem([](Fact &f) { f.url = "http://x"; }));
  EXPECT_FALSE(problem([](Fact &f) { f.url = "https://x"; }));
  EXPECT_FALSE(problem([](Fact &f) { f.sensors[0].unit = "m/s2"; }));
  EXPECT_TRUE(problem([](Fact &f) { f.device_id = std::string("a\0b", 3); }));
}

// Every state and unit the checks accept is written by the library as the
// records header predicts and read back by the receive side's mapping as it
// was; every one refused for a collision would indeed come back changed.
TEST(ToolFact, CodeTextsComeBackExactlyWhenAccepted) {
  std::string error;
  // This vocabulary invites collisions: "a" and "b" share code "X", "KM" and "km" differ only in
  // case, and "mi" maps to "m2". Each text is tried as a state and then as a unit, and
  // fact_problem must refuse it exactly when the library's line does not map back to the same
  // text.
  const auto v = parse_vocabulary(
      R"({"units":{"Cel":"C","lx":"L","m":"R","km":"K","KM":"Q","mi":"m2","a":"X","b":"X"},)"
      R"("states":{"OK":"o","ON":"1","ERR":"e"}})",
      error);
  ASSERT_TRUE(v) << error;
  Compressor compressor(*v);
  ASSERT_TRUE(compressor.valid());
  const char *texts[] = {"",   "Cel",  "cel", "C",   "L",     "lx", "m/s", "m3/h", "R/s",
                         "km", "KM",   "Km",  "mi",  "a",     "b",  "X",   "Z",    "unknown",
                         "OK", "ok",   "o",   "1",   "ON",    "e",  "ERR", "m//s", "/",
                         "m/", "m2/R", "kg",  "q2x", "Cel/m", "°C", "s-1", "%",    "x,y",
                         "1",  "2kHz", " m",  "m2 ", "-m",    "e5"};
  for (const char *text : texts) {
    for (const bool unit : {false, true}) {
      Fact fact{"n", unit ? "" : text, 1, {{"t", "", 1, unit ? text : ""}}, {}, {}, {}, {}};
      const auto problem = fact_problem(fact, *v);
      std::string record;
      append_fact_record(record, fact);
      // A 4096-byte buffer is ample for one short fact, and n > 0 means the library wrote a line.
      std::vector<char> line(4096);
      const int32_t n =
          bq_compress_fact_v1(compressor.handle(), reinterpret_cast<const uint8_t *>(record.data()),
                              record.size(), line.data(), line.size());
      ASSERT_GT(n, 0) << text;
      // n.<state>.<ts>|t>.<unit>:<value>|
      const std::string_view written(line.data(), static_cast<size_t>(n));
      // The state lies between the first and second '.', which holds because the device id "n" has
      // no dot. The unit lies between ">." and the last ':'.
      const size_t state_at = written.find('.') + 1;
      const std::string state(written.substr(state_at, written.find('.', state_at) - state_at));
      const size_t unit_at = written.find(">.") + 2;
      const std::string unit_text(written.substr(unit_at, written.rfind(':') - unit_at));
      const std::string back = unit ? v->unit_name(unit_text) : v->state_name(state);
      // The check requires: accepted if and only if the text came back unchanged.
      EXPECT_EQ(!problem, back == text)
          << (unit ? "unit \"" : "state \"") << text << "\" came back as \"" << back << "\""
          << (problem ? " and was refused: " + *problem : std::string(" and was accepted"));
    }
  }
}

// A decimal id within 32 bits is used as the address itself. Any other id gets a stable derived
// address, and "node7" is not reduced to its digits. src_aid, when set, takes precedence over
// device_id.
TEST(ToolFact, DeviceAddress) {
  Fact fact;
  fact.device_id = "42";
  EXPECT_EQ(device_address(fact), 42u);
  fact.device_id = "4294967295";
  EXPECT_EQ(device_address(fact), 4294967295u);
  for (const char *id : {"4294967296", "-1", "node7", "", "7x"}) {
    fact.device_id = id;
    EXPECT_EQ(device_address(fact), device_address(fact)) << id;  // stable
    if (std::string_view(id) == "node7") {
      EXPECT_NE(device_address(fact), 7u);
    }
  }
  fact.src_aid = 5;
  EXPECT_EQ(device_address(fact), 5u);
}

// When the flag is set, 1.7e9 is scaled to milliseconds while 1.7e12 is left as is. Negative and
// NaN values give 0. 2^48 + 5 gives 5, and 1e30 gives the 48-bit maximum.
TEST(ToolFact, WireTimestamp) {
  EXPECT_EQ(wire_timestamp(1.7e9, true), 1700000000000u);
  EXPECT_EQ(wire_timestamp(1.7e12, true), 1700000000000u);
  EXPECT_EQ(wire_timestamp(1.7e9, false), 1700000000u);
  EXPECT_EQ(wire_timestamp(-5, false), 0u);
  EXPECT_EQ(wire_timestamp(std::nan(""), false), 0u);
  EXPECT_EQ(wire_timestamp(281474976710656.0 + 5, false), 5u);  // 2^48 + 5
  EXPECT_EQ(wire_timestamp(1e30, false), 0xFFFFFFFFFFFFu);
}

// A compressor of the library and one fact with one sensor.
class LibraryLine {
 public:
  // A handle of 0 means the library refused the vocabulary's registry blob, and valid() reports
  // this.
  explicit LibraryLine(const Vocabulary &vocabulary) {
    const std::string blob = vocabulary.registry_blob();
    handle_ = bq_compressor_create_v1(reinterpret_cast<const uint8_t *>(blob.data()), blob.size());
  }
  // Copying is deleted, so the handle is freed exactly once.
  ~LibraryLine() { bq_compressor_free_v1(handle_); }
  LibraryLine(const LibraryLine &) = delete;
  LibraryLine &operator=(const LibraryLine &) = delete;

  bool valid() const { return handle_ != 0; }

  // The line the library writes; empty when it refuses the fact.
  std::string line(const Fact &fact) const {
    std::string record;
    append_fact_record(record, fact);
    const auto *data = reinterpret_cast<const uint8_t *>(record.data());
    // The first call has no buffer. A negative result is the negated length the line needs, and
    // any other result is treated as a refusal. The second call writes into a string of that size.
    const int32_t n = bq_compress_fact_v1(handle_, data, record.size(), nullptr, 0);
    if (n >= 0) return "";
    std::string out(static_cast<size_t>(-n), '\0');
    bq_compress_fact_v1(handle_, data, record.size(), out.data(), out.size());
    return out;
  }

 private:
  uint64_t handle_ = 0;
};

// The value a receiver reports: the line's Base62 text read as in a decoder.
double library_value(const std::string &line) {
  // The value's Base62 text sits between the last ':' and the closing '|'. The decoded integer is
  // divided by 10,000 whatever the vocabulary's scale_exp, and a text that does not decode gives
  // NaN.
  const size_t colon = line.rfind(':');
  const std::string text = line.substr(colon + 1, line.size() - colon - 2);  // drop the '|'
  int32_t ok = 0;
  const int64_t v = bq_b62_decode_i64(text.c_str(), &ok);
  return ok == 1 ? static_cast<double>(v) / 10000.0 : std::nan("");
}

// Scales 0, 2, 4 and 7 are checked on ties, a near tie, values below the smallest step, huge
// values, infinity, NaN and 2000 random values to three decimals. EXPECT_EQ never holds for NaN,
// so the test passes only if every line carries a value that decodes.
TEST(ToolFact, WireValueIsWhatTheLibraryWrites) {
  for (const uint32_t scale_exp : {0u, 2u, 4u, 7u}) {
    const Vocabulary vocabulary(scale_exp, false, {}, {});
    LibraryLine library(vocabulary);
    ASSERT_TRUE(library.valid());
    std::vector<double> values = {0.0,
                                  2.5,
                                  3.5,
                                  -2.5,
                                  3.4999999999995,
                                  20.48,
                                  0.00005,
                                  0.00015,
                                  -0.00015,
                                  1e300,
                                  -1e300,
                                  std::numeric_limits<double>::infinity(),
                                  std::nan("")};
    std::mt19937_64 rng(scale_exp);
    std::uniform_real_distribution<double> any(-1e6, 1e6);
    for (int i = 0; i < 2000; ++i) values.push_back(std::round(any(rng) * 1000) / 1000);
    for (const double value : values) {
      const Fact fact{"d", "s", 1, {{"t", "OK", value, "u"}}, {}, {}, {}, {}};
      const double expected = library_value(library.line(fact));
      EXPECT_EQ(wire_value(value, scale_exp), expected) << value << " at 10^" << scale_exp;
    }
  }
}

TEST(ToolFact, LineBoundHoldsForAnyFact) {
  // The long codes push line lengths up, so the bound is checked where it is tightest.
  const Vocabulary vocabulary(4, false, {{"Cel", "CELSIUS-DEGREES"}, {"km", "K"}},
                              {{"OK", "a-long-state-code"}});
  LibraryLine library(vocabulary);
  ASSERT_TRUE(library.valid());
  const std::vector<std::string> units = {"",     "Cel",    "1500000000Hz", "m/s2/",   "////",
                                          "0.5V", "-1000m", "nanometer",    "1.5",     "km/h3",
                                          "°C",   "5000m2", "unknown",      "1e300x2", "20m/20m"};
  std::mt19937 rng(11);
  // 3000 random facts vary the lengths of the id, state, sensors, geohash, URL and message. Sensor
  // values range from about -2e12 to 2.3e12. Every fact must be accepted and stay within
  // line_bound for the longest code.
  for (int i = 0; i < 3000; ++i) {
    Fact fact;
    fact.device_id = std::string(rng() % 20, 'd');
    fact.device_state = rng() % 2 ? "OK" : "state";
    fact.timestamp = static_cast<double>(rng());
    for (auto s = rng() % 6; s > 0; --s) {
      fact.sensors.push_back({std::string(rng() % 5, 's'), rng() % 2 ? "OK" : "",
                              (static_cast<double>(rng()) - 2e9) * 1e3,
                              units[rng() % units.size()]});
    }
    if (rng() % 2) fact.geohash = std::string(rng() % 12, 'g');
    if (rng() % 2) fact.url = "https://" + std::string(rng() % 30, 'u');
    if (rng() % 2) fact.msg = std::string(rng() % 30, 'm');
    const std::string line = library.line(fact);
    ASSERT_FALSE(line.empty());
    EXPECT_LE(line.size(), line_bound(fact, vocabulary.longest_code())) << line;
  }
}

TEST(ToolVocabulary, ReadsFilesAndMapsBothWays) {
  std::string error;
  // Unit names fold case, so "Km" finds "km", and "km", given later, takes the place of "KM". An
  // unmapped name like "mi" passes through as itself, and the empty unit is written as "Z".
  const auto v = parse_vocabulary(
      R"({"scale_exp":3,"ts_to_ms":true,"units":{"KM":"K","km":"k2"},"states":{"OK":"o"}})", error);
  ASSERT_TRUE(v) << error;
  EXPECT_EQ(v->scale_exp(), 3u);
  EXPECT_TRUE(v->ts_to_ms());
  EXPECT_EQ(v->unit_code("Km"), "k2");  // names fold, the later pair wins
  EXPECT_EQ(v->unit_code("mi"), "mi");
  EXPECT_EQ(v->unit_code(""), "Z");
  // Back from the receiver: only codes of names in effect turn back.
  EXPECT_EQ(v->unit_name("K"), "K");  // "KM" gives way to the later "km"
  EXPECT_EQ(v->unit_name("Z"), "");
  EXPECT_EQ(v->state_code("ok"), "o");
  EXPECT_EQ(v->state_name("o"), "OK");
  EXPECT_EQ(v->state_name("x"), "x");
  const std::string blob = v->registry_blob();
  const uint64_t handle =
      bq_compressor_create_v1(reinterpret_cast<const uint8_t *>(blob.data()), blob.size());
  EXPECT_NE(handle, 0u);
  bq_compressor_free_v1(handle);

  // scale_exp must be integral in its range: 19, -1 and the non-integral form 4.0 are refused.
  // Codes must be non-empty strings without '.' for states or '|' for units. Unknown members and
  // non-objects are refused.
  const std::pair<const char *, const char *> bad[] = {
      {R"({"scale_exp":19})", "scale_exp"},
      {R"({"scale_exp":-1})", "scale_exp"},
      {R"({"scale_exp":4.0})", "scale_exp"},
      {R"({"ts_to_ms":1})", "ts_to_ms"},
      {R"({"units":{"Cel":5}})", "must be a string"},
      {R"({"units":{"Cel":""}})", "is empty"},
      {R"({"states":{"OK":"o.k"}})", "state code of \"OK\""},
      {R"({"units":{"Cel":"C|"}})", "unit code of \"Cel\""},
      {R"({"unit":{}})", "unknown member"},
      {R"([])", "JSON object"},
  };
  for (const auto &[text, message] : bad) {
    EXPECT_FALSE(parse_vocabulary(text, error)) << text;
    EXPECT_NE(error.find(message), std::string::npos) << text << " -> " << error;
  }
  // A file that cannot be read is reported with its path.
  EXPECT_FALSE(load_vocabulary("/nonexistent/vocabulary.json", error));
  EXPECT_NE(error.find("/nonexistent/vocabulary.json"), std::string::npos);
}

}  // namespace
}  // namespace nucore::tool
