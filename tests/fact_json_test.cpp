/*
 * Tests append_fact_json, which turns a compact line into a JSON fact with sorted keys and a
 * "__packet_meta__" member. Every result is checked against the plain JsonObject reference from
 * line_to_fact_json. Fixed cases cover the head, the sensor pieces, the sensor values and the tail
 * segments. Random lines and random integers then check that both paths agree byte for byte, and a
 * final test pins the reference's own key order.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <thread>
#include <variant>
#include <vector>
#include "brenvolquist_nucore.h"
#include "codec/base62.hpp"
#include "codec/base64.hpp"
#include "codec/crc.hpp"
#include "common/same_bytes.hpp"
#include "common/siphash.hpp"
#include "common/utf8.hpp"
#include "compress/registry_blob.hpp"
#include "compress_records.hpp"
#include "frame/packet.hpp"
#include "fusion/receive_packet.hpp"
#include "json/json_writer.hpp"
#include "line/compact_line.hpp"
#include "line/decompose.hpp"
#include "request/decompress_request.hpp"
#include "request/run_request.hpp"

#include <string>

#include "fact_object.hpp"
#include "line/fact_json.hpp"

namespace nucore {
namespace {

using testing_support::JsonObject;
using testing_support::line_to_fact_json;

// The fact of line as the library answers it, without the packet's member
// (whose key sorts first); the plain reference must give the same.
std::string fact(std::string_view line) {
  std::string answer;
  // The meta text is inserted raw, so "0" appears exactly as given.
  append_fact_json(line, "0", answer);
  const std::string_view meta = R"({"__packet_meta__":0)";
  EXPECT_TRUE(answer.starts_with(meta)) << answer;
  std::string rest = answer.substr(meta.size());
  // A comma follows the meta member only when other members follow; for an empty fact the rest is
  // just "}" and the result is "{}".
  if (rest.starts_with(',')) rest.erase(0, 1);
  const std::string plain = line_to_fact_json(line).write();
  EXPECT_EQ("{" + rest, plain) << line;
  return "{" + rest;
}

struct FactCase {
  const char *line;
  const char *json;
};

TEST(LineToFactJson, HeadAndSensors) {
  // As these cases show, a sensor id ends at the first '>', the value follows the last ':', and
  // the text between splits into state and unit at its first '.', so "a.b.c" gives state "a", unit
  // "b.c".
  const FactCase cases[] = {
      {"node7.ON.AYvP5Wh7|t1>OK.Cel:TVK|h1>OK.%:-8sc|",
       R"({"id":"node7","s":"ON","s1_id":"t1","s1_s":"OK","s1_u":"Cel","s1_v":21.5,)"
       R"("s2_id":"h1","s2_s":"OK","s2_u":"%","s2_v":-3.25,"t_raw":1700000000123})"},
      // No trailing bar, empty pieces skipped.
      {"a.b.AYvP5Wh7||x>OK.C:1", R"({"id":"a","s":"b","s1_id":"x","s1_s":"OK","s1_u":"C",)"
                                 R"("s1_v":0.0001,"t_raw":1700000000123})"},
      {"a.b|x>OK:zz", R"({"id":"a","s":"b","s1_id":"x","s1_s":"OK","s1_u":"","s1_v":0.2205})"},
      {"a.b|x>a.b.c:1", R"({"id":"a","s":"b","s1_id":"x","s1_s":"a","s1_u":"b.c","s1_v":0.0001})"},
      {"a.b|x>a:b:1", R"({"id":"a","s":"b","s1_id":"x","s1_s":"a:b","s1_u":"","s1_v":0.0001})"},
      {"a.b|x>>a:1", R"({"id":"a","s":"b","s1_id":"x","s1_s":">a","s1_u":"","s1_v":0.0001})"},
      {"a.b|>.:", R"({"id":"a","s":"b","s1_id":"","s1_s":"","s1_u":"","s1_v":0.0})"},
      // Pieces without '>' or without ':' after it use up no sensor number.
      {"a.b|p>q:1|y|x:1|z>1|r>s:2",
       R"({"id":"a","s":"b","s1_id":"p","s1_s":"q","s1_u":"","s1_v":0.0001,)"
       R"("s2_id":"r","s2_s":"s","s2_u":"","s2_v":0.0002})"},
      // Head with one part writes no header keys; parts past the third are ignored.
      {"solo|x>y:1", R"({"s1_id":"x","s1_s":"y","s1_u":"","s1_v":0.0001})"},
      {"a.b.AYvP5Wh7.more.x|", R"({"id":"a","s":"b","t_raw":1700000000123})"},
      {"a.b.AYvP5Wh7AAAA|", R"({"id":"a","s":"b","t_raw":1700000000123})"},
      // A timestamp text that is no strict Base64url, or under six bytes, gives no t_raw.
      {"a.b.AYvP5W|", R"({"id":"a","s":"b"})"},
      {"a.b.AYvP5Wh7=|", R"({"id":"a","s":"b"})"},
      {"a.b.AYvP5Wh+|", R"({"id":"a","s":"b"})"},
      {"a.b.AYvP5Wh7A|", R"({"id":"a","s":"b"})"},
      {"a.b.AYvP5Wh7AAB|", R"({"id":"a","s":"b"})"},  // non-zero unused bits
      {"a.b.|", R"({"id":"a","s":"b"})"},
      {"a\"\\.\x01|", R"({"id":"a\"\\","s":"\u0001"})"},
      {"", "{}"},
      {"|||", "{}"},
      {"@aGk", "{}"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(fact(c.line), c.json);
  }
}

TEST(LineToFactJson, SensorValues) {
  // A value is a signed base62 integer divided by 10000, e.g. "1000" is 62^3 = 238328, giving
  // 23.8328. Any other character, a second sign, an empty digit run or a result beyond 64 bits
  // gives 0.0.
  const std::pair<const char *, const char *> cases[] = {
      {"TVK", "21.5"},
      {"-8sc", "-3.25"},
      {"0", "0.0"},
      {"-0", "0.0"},
      {"", "0.0"},
      {"-", "0.0"},
      {"--1", "0.0"},
      {"1.5", "0.0"},
      {" 1", "0.0"},
      {"aZl8N0y58M7", "922337203685477.6"},  // the largest signed 64-bit integer
      {"-aZl8N0y58M7", "-922337203685477.6"},
      {"aZl8N0y58M8", "0.0"},  // one past it overflows
      {"-aZl8N0y58M8", "0.0"},
      {"ZZZZZZZZZZZ", "0.0"},
      {"ZZZZZZZZZZ", "83929936586834.02"},  // the largest of ten digits
      {"ZZZZZZZZZ.", "0.0"},
      {"1000", "23.8328"},
  };
  for (const auto &[value, json] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(
        fact(std::string("a.b|x>s:") + value),
        std::string(R"({"id":"a","s":"b","s1_id":"x","s1_s":"s","s1_u":"","s1_v":)") + json + "}");
  }
}

TEST(LineToFactJson, TailSegments) {
  // A '#' segment gives "url", an '&' segment "geohash" (empty when nothing follows), and '@'
  // gives "msg", which must decode to UTF-8 and may be followed only by more '|'.
  const FactCase cases[] = {
      {"a.b|#ZXhhbXBsZS5jb20veA|&u4pru", R"({"geohash":"u4pru","id":"a","s":"b",)"
                                         R"("url":"https://example.com/x"})"},
      // Later segments replace earlier ones; a '#' that does not decode is ignored.
      {"a.b|#ZXhhbXBsZS5jb20veA|#c2Vjb25kLm9yZw|#!!|&one|&",
       R"({"geohash":"","id":"a","s":"b","url":"https://second.org"})"},
      {"a.b|#__4", R"({"id":"a","s":"b"})"},  // not UTF-8
      {"a.b|#aGk=", R"({"id":"a","s":"b"})"},
      {"a.b.AYvP5Wh7|@", R"({"id":"a","msg":"","s":"b","t_raw":1700000000123})"},
      {"a.b|x>y:1|@aGVsbG8gd29ybGQ",
       R"({"id":"a","msg":"hello world","s":"b","s1_id":"x","s1_s":"y","s1_u":"","s1_v":0.0001})"},
      // A rebuilt line carries '|' after the message: same "msg" as the line without it.
      {"a.b|@aGVsbG8gd29ybGQ|", R"({"id":"a","msg":"hello world","s":"b"})"},
      {"a.b|@aGk||", R"({"id":"a","msg":"hi","s":"b"})"},
      {"a.b|@aGk@ignored", R"({"id":"a","msg":"hi","s":"b"})"},
      {"a.b|@Y2Fmw6kgInEi", R"({"id":"a","msg":"caf)"
                            "\xc3\xa9"
                            R"( \"q\"","s":"b"})"},
      {"a.b|@__4", R"({"id":"a","s":"b"})"},
      {"a.b|@aGk|x", R"({"id":"a","s":"b"})"},
      // Text after '@' never reaches the head: the '&' there is part of the message.
      {"a.b|@aGk|&geo", R"({"id":"a","s":"b"})"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(fact(c.line), c.json);
  }
}

using namespace test_records;

// Builds lines from small pools that mix valid pieces with escapes, control bytes, invalid digits
// and malformed tails, so both writers meet the same edge cases.
std::string random_fact_line(std::mt19937 &rng) {
  const auto pick = [&](std::initializer_list<const char *> options) {
    return std::string(options.begin()[rng() % options.size()]);
  };
  std::string line;
  // One line in eight has no head at all.
  if (rng() % 8 != 0)
    line += pick({"node1.ON.AVPAx5ph", "1.1.AVPAx5ph", "a.b", "nodot", "x.y.AAAAAAAA.z",
                  "q\"\\.s.AVP", ".", "\x01.\x1f.____-___"});
  const size_t pieces = rng() % 24;
  for (size_t k = 0; k < pieces; ++k) {
    line += pick({"|", "|", "|"});
    switch (rng() % 8) {
      case 0:
        line += pick({"#aHR0cDovL3g", "#", "#_w", "#4oKs", "#bad!"});  // url texts, some invalid
        break;
      case 1:
        line += pick({"&u4pruydqqvj", "&", "&a\"b\\c\td"});
        break;
      case 2:
        line += pick({"", "x", "s:1", "s>1"});
        break;
      default: {
        line += pick({"Temp", "L1", "", "a\"b", "\x02"}) + ">" +
                pick({"o.C", "OK.Cel", "o", ".n", "a.b.c", ""}) + ":";
        line += pick({"39sM", "0", "-8sc", "", "-", "zzzzzzzzzzzz", "aZl8N0y58M7", "-aZl8N0y58M7",
                      "1mxjW", "4c92", "!", "2Bi", "10", "-1"});
      }
    }
  }
  // One line in four ends with a message segment, the only place '@' is added.
  if (rng() % 4 == 0) line += pick({"@bXNn", "@bXNn|", "@", "@bXNn@x", "@_w", "@bXNn||"});
  return line;
}

TEST(FactAnswer, FactAnswerEqualsTheSortedObject) {
  std::mt19937 rng(7);
  const std::string meta = R"({"base_cmd":127,"cmd":127})";
  for (int i = 0; i < 30000; ++i) {
    const std::string line = random_fact_line(rng);
    JsonObject reference = line_to_fact_json(line);
    reference.add_raw("__packet_meta__", meta);
    std::string fast = "prefix";
    // Appending after "prefix" checks that existing text is kept, and adding meta to the reference
    // checks that the fast writer sorts that key in too.
    append_fact_json(line, meta, fast);
    ASSERT_EQ(fast, "prefix" + reference.write()) << line;
  }
}

TEST(FactAnswer, FactAnswerSortsTwentySensorsByKeyBytes) {
  std::string line = "d.s.AVPAx5ph";
  // Twenty sensors produce keys such as "s10_id", which sorts before "s1_id" because '0' is below
  // '_'.
  for (int k = 0; k < 20; ++k) line += "|t" + std::to_string(k) + ">o.C:" + std::to_string(k);
  JsonObject reference = line_to_fact_json(line);
  reference.add_raw("__packet_meta__", "{}");
  std::string fast;
  append_fact_json(line, "{}", fast);
  EXPECT_EQ(fast, reference.write());
}

// Sensor values k / 10000 are written from k's digits below 10^15 and by the
// general shortest-text writer above: both must give append_json_double's text.
TEST(FactAnswer, FactValuesEqualTheShortestDoubleText) {
  std::mt19937_64 rng(10000);
  std::vector<int64_t> values = {0,
                                 1,
                                 -1,
                                 5,
                                 10,
                                 10000,
                                 -10000,
                                 12345678,
                                 999'999'999'999,
                                 -999'999'999'999,
                                 1'000'000'000'000,
                                 9'999'999'999'995,
                                 999'999'999'999'999,
                                 -999'999'999'999'999,
                                 1'000'000'000'000'000,
                                 4'611'686'018'427'387'903};
  for (int i = 0; i < 100000; ++i) {
    // Shifting right by 1 to 63 bits spreads magnitudes over every bit length that a positive
    // int64 holds.
    const int64_t magnitude = static_cast<int64_t>(rng() >> (1 + rng() % 63));
    values.push_back(rng() % 2 ? magnitude : -magnitude);
  }
  // Every fraction, with the zeros at its end left out in each way.
  for (int64_t k = -20000; k <= 20000; ++k) values.push_back(k);
  for (const int64_t k : values) {
    // Three prefix bytes plus a sign and up to eleven base62 digits fit in 16.
    char text[16];
    char *end = text;
    *end++ = 'x';
    *end++ = '>';
    *end++ = ':';
    // base62_write returns how many characters it wrote, which moves end past them.
    end += base62_write(k, end);
    const std::string line = "a.b|" + std::string(text, end);
    std::string expected =
        R"({"__packet_meta__":{},"id":"a","s":"b","s1_id":"x","s1_s":"","s1_u":"","s1_v":)";
    // The expected text comes from append_json_double, so both the digit path and the
    // shortest-text path must match it.
    append_json_double(expected, static_cast<double>(k) / 10000.0);
    expected += "}";
    std::string fast;
    append_fact_json(line, "{}", fast);
    ASSERT_EQ(fast, expected) << k;
  }
}

// The plain reference sorts its members by the bytes of their keys.
TEST(FactObject, SortsKeysByByte) {
  JsonObject obj;
  // Members are added out of order so that write() must sort them.
  obj.add_uint("t_raw", 1700000000123);
  obj.add_string("s1_id", "t1");
  obj.add_string("s10_id", "x");
  obj.add_string("s", "ON");
  obj.add_bool("ok", false);
  obj.add_raw("__packet_meta__", "{}");
  obj.add_double("s2_v", -3.25);
  obj.add_string("Z", "upper");
  ASSERT_TRUE(obj.find("s1_id").has_value());
  // find returns the member's raw JSON text, quotes included.
  EXPECT_EQ(*obj.find("s1_id"), R"("t1")");
  EXPECT_FALSE(obj.find("nope").has_value());
  // Byte order puts 'Z' (0x5A) before '_' (0x5F) and both before lowercase keys.
  EXPECT_EQ(obj.write(),
            R"({"Z":"upper","__packet_meta__":{},"ok":false,"s":"ON","s10_id":"x","s1_id":"t1",)"
            R"("s2_v":-3.25,"t_raw":1700000000123})");
  EXPECT_EQ(JsonObject().write(), "{}");
}

}  // namespace
}  // namespace nucore
