/*
 * Tests for turning a binary fact record into one compact text line: a header of device id, state
 * code and timestamp text, then one segment per sensor with its state, unit and base62 scaled
 * value, then optional geohash, URL and message tails. Records come from the test_records helpers,
 * and the code tables come from a registry blob read back into a Compressor, by default built from
 * kRegistry. The memo tests check that compress_fact_into with a LineMemo, and the split
 * decompose_written_line takes from that memo, always match the memo-free compress_fact and the
 * scanning decompose_line. The export tests cover the C handle API, its signed count convention,
 * and its per-thread memo across handles that are freed and created again.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <variant>
#include "codec/base62.hpp"
#include "codec/base64.hpp"
#include "codec/crc.hpp"
#include "common/same_bytes.hpp"
#include "common/siphash.hpp"
#include "common/utf8.hpp"
#include "frame/packet.hpp"
#include "fusion/receive_packet.hpp"
#include "json/json_writer.hpp"
#include "line/compact_line.hpp"
#include "line/fact_json.hpp"
#include "line/timestamp_text.hpp"
#include "request/decompress_request.hpp"
#include "request/run_request.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "brenvolquist_nucore.h"
#include "compress/registry_blob.hpp"
#include "compress/scaled_value.hpp"
#include "compress_records.hpp"
#include "line/decompose.hpp"

namespace nucore {
namespace {

using namespace test_records;

// Unit codes for celsius, % and km, and state codes for ok and on. The lookups below are ASCII
// case-folded, so "Celsius" writes "C" and "ON" writes "N".
const RegistryFields kRegistry{
    2, 1, {{"celsius", "C"}, {"%", "P"}, {"km", "K"}}, {{"ok", "1"}, {"on", "N"}}};

// Goes through the serialised blob and read_registry_blob, not straight to a Compressor, so each
// test also covers blob reading. value() throws if the blob is refused.
Compressor compressor(const RegistryFields &fields = kRegistry) {
  const std::string blob = registry_blob(fields);
  return read_registry_blob(as_bytes(blob)).value();
}

std::optional<std::string> line_of(const FactFields &fact, const Compressor &c = compressor()) {
  return compress_fact(c, as_bytes(fact_record(fact)));
}

FactFields typical_fact() {
  FactFields f;
  f.device_id = "node1";
  f.device_state = "ON";
  // Seconds below 1e11 are scaled to milliseconds, so the .5 shows up as 500 ms in the timestamp
  // text.
  f.timestamp = 1700000000.5;  // seconds, written in milliseconds
  f.sensors = {{"t1", "OK", 22.15, "Celsius"},
               {"h1", "ok", 47.12, "%"},
               {"d1", "Drift", -12.34, "5000m2"},
               {"s1", "", 0.125, ""}};
  f.geohash = "u4pruydqqvj";
  f.url = "https://example.org/x";
  f.msg = "door open \xE2\x9C\x93";
  return f;
}

constexpr const char *kTypicalLine =
    "node1.N.AYvP5Wn0|t1>1.C:zJ|h1>1.P:1e0|d1>Drift.5,K2:-jU|s1>.Z:c|"
    "&u4pruydqqvj|#ZXhhbXBsZS5vcmcveA|@ZG9vciBvcGVuIOKckw";

TEST(CompressFact, WritesTheWholeLine) {
  EXPECT_EQ(line_of(typical_fact()), kTypicalLine);
}

// ts_text is the timestamp text without the header. vals lists, for each sensor in order, the
// state.unit part and then the value.
TEST(CompressFact, LinesDecomposeIntoStatesUnitsAndValues) {
  const auto d = decompose_line(kTypicalLine);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ts_text, "AYvP5Wn0");
  EXPECT_EQ(d->vals,
            (std::vector<std::string>{"1.C", "zJ", "1.P", "1e0", "Drift.5,K2", "-jU", ".Z", "c"}));
}

// A default FactFields writes "dev" with a state that codes to N and timestamp 0, which is eight
// 'A's. Empty id and state leave the dots right next to each other.
TEST(CompressFact, HeaderOnlyAndEmptyTexts) {
  FactFields f;
  EXPECT_EQ(line_of(f), "dev.N.AAAAAAAA|");
  f.device_id = "";
  f.device_state = "";
  EXPECT_EQ(line_of(f), "..AAAAAAAA|");
  // Separator bytes inside verbatim texts are copied as they are.
  f.device_id = "a|b.c";
  f.device_state = "x>y";
  EXPECT_EQ(line_of(f), "a|b.c.x>y.AAAAAAAA|");
}

// Only ASCII letters are folded before lookup, and the written text keeps the input when no code
// matches. So "ärger" stays as it is because its 'ä' is not folded, "ÄRGER" folds to the key
// "Ärger", and "OK " with its space matches nothing.
TEST(CompressFact, StatesFoldAsciiForLookupOnly) {
  const Compressor c = compressor({0, 0, {}, {{"ok", "1"}, {"Ärger", "A"}}});
  const std::vector<std::pair<const char *, const char *>> cases = {
      {"OK", "1"},      {"oK", "1"},    {"ok", "1"},
      {"Warm", "Warm"}, {"OK ", "OK "}, {"ärger", "ärger"},  // the key was folded to "Ärger"
      {"Ärger", "A"},   {"ÄRGER", "A"},
  };
  for (const auto &[state, code] : cases) {
    SCOPED_TRACE(state);
    FactFields f;
    f.device_state = state;
    f.sensors = {{"s", state, 1, "unknown"}};
    // The same text is used as both the device state and the sensor state, so both lookups are
    // checked, and the unit "unknown" is written "Z".
    EXPECT_EQ(line_of(f, c), std::string("dev.") + code + ".AAAAAAAA|s>" + code + ".Z:1|");
  }
}

TEST(CompressFact, TailsAbsentDifferFromEmpty) {
  struct TailCase {
    std::optional<std::string> geohash, url, msg;
    const char *tail;
  };
  const TailCase cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, ""},
      {"", std::nullopt, std::nullopt, "&|"},
      {std::nullopt, "", std::nullopt, "#|"},
      {std::nullopt, std::nullopt, "", "@"},
      {"", "", "", "&|#|@"},
      {std::nullopt, "https://", std::nullopt, "#|"},
      {std::nullopt, "https://a.b", std::nullopt, "#YS5i|"},
      {std::nullopt, "HTTPS://a", std::nullopt, "#SFRUUFM6Ly9h|"},
      {std::nullopt, "http://a", std::nullopt, "#aHR0cDovL2E|"},
      {std::nullopt, "https:/", std::nullopt, "#aHR0cHM6Lw|"},
      {std::nullopt, "https://https://", std::nullopt, "#aHR0cHM6Ly8|"},
      {"u4|x", std::nullopt, "hi", "&u4|x|@aGk"},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.tail);
    FactFields f;
    f.geohash = tc.geohash;
    f.url = tc.url;
    f.msg = tc.msg;
    EXPECT_EQ(line_of(f), std::string("dev.N.AAAAAAAA|") + tc.tail);
  }
}

// Ticks are milliseconds when to_ms is set and the value is below 1e11. They are cut toward zero,
// clamped at 0 for negatives and NaN, and saturated at uint64 max. The text then shows only the
// low 48 bits as eight URL-safe base64 characters, which is why 2^48 writes as all 'A'.
TEST(TimestampText, ConvertsTruncatesSaturatesAndWraps) {
  struct TsCase {
    double t;
    bool to_ms;
    uint64_t ticks;
    const char *text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const TsCase cases[] = {
      {1.7e9, true, 1700000000000, "AYvP5WgA"},
      {1.7e12, true, 1700000000000, "AYvP5WgA"},  // at or above 1e11: already ms
      {1.7e9, false, 1700000000, "AABlU_EA"},
      {1.7e12, false, 1700000000000, "AYvP5WgA"},
      {99999999999.5, true, 99999999999500, "WvMQej4M"},
      {1e11, true, 100000000000, "ABdIdugA"},
      {1.9, false, 1, "AAAAAAAB"},
      {0.999, false, 0, "AAAAAAAA"},
      {-0.5, false, 0, "AAAAAAAA"},
      {-5, true, 0, "AAAAAAAA"},
      {-inf, true, 0, "AAAAAAAA"},
      {nan, true, 0, "AAAAAAAA"},
      {nan, false, 0, "AAAAAAAA"},
      {281474976710656.0, false, 281474976710656, "AAAAAAAA"},  // 2^48 wraps
      {281474976710661.0, false, 281474976710661, "AAAAAAAF"},
      {281474976710655.0, false, 281474976710655, "________"},
      {1.8446744073709552e19, false, max, "________"},  // 2^64 saturates
      {inf, false, max, "________"},
      {inf, true, max, "________"},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.t << " to_ms=" << tc.to_ms);
    EXPECT_EQ(timestamp_ticks(tc.t, tc.to_ms), tc.ticks);
    std::string text;
    append_timestamp_text(timestamp_ticks(tc.t, tc.to_ms), text);
    EXPECT_EQ(text, tc.text);
  }
}

// The product is rounded half to even, and products within a small band of a .5 tie count as ties.
// For example, 1.015·100 is 101.49999999999999 in double, which rounds to 102. Results past the
// int64 range clamp, while infinite or NaN input, or a product that overflows to infinity, gives
// 0.
TEST(ScaledValue, RoundsHalfToEvenWithinTheTieBand) {
  struct ValueCase {
    double x;
    int64_t scale;
    int64_t integer;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  const ValueCase cases[] = {
      {21.5, 100, 2150},
      {0.125, 100, 12},   // 12.5 ties to even
      {0.135, 100, 14},   // 13.5 ties to even
      {1.015, 100, 102},  // 101.49999999999999 lies in the tie band
      {2.5, 1, 2},
      {3.5, 1, 4},
      {-2.5, 1, -2},
      {-3.5, 1, -4},
      {3.4999999999995, 1, 4},
      {3.49999999999, 1, 3},
      {2.5000000001, 1, 3},
      {-0.4, 1, 0},
      {-0.6, 1, -1},
      {12.34, 10000, 123400},
      {1e300, 1, max},
      {-1e300, 1, min},
      {10, 1'000'000'000'000'000'000, max},
      {-9.3e18, 1, min},
      {inf, 1, 0},
      {-inf, 100, 0},
      {nan, 100, 0},
      {1e300, 1'000'000'000'000'000'000, 0},  // the product overflows to infinity
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.x << " * " << tc.scale);
    EXPECT_EQ(scaled_integer(tc.x, tc.scale, true), tc.integer);
  }
}

// With rounding off the product is truncated toward zero, and infinities saturate instead of
// giving 0 as they do when rounding is on.
TEST(ScaledValue, TruncatesWhenScalingIsOff) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(scaled_integer(1.9, 100, false), 1);
  EXPECT_EQ(scaled_integer(-1.9, 100, false), -1);
  EXPECT_EQ(scaled_integer(std::nan(""), 100, false), 0);
  EXPECT_EQ(scaled_integer(inf, 1, false), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(scaled_integer(-inf, 1, false), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(scaled_integer(9223372036854775807.0, 1, false), std::numeric_limits<int64_t>::max());
}

TEST(ScaledValue, WritesBase62) {
  EXPECT_EQ(encode_scaled(21.5, 100, true), "yG");
  EXPECT_EQ(encode_scaled(0.125, 100, true), "c");
  EXPECT_EQ(encode_scaled(0, 100, true), "0");
  // -0.001·100 rounds to zero, and the text is "0" with no sign.
  EXPECT_EQ(encode_scaled(-0.001, 100, true), "0");  // no negative zero
  EXPECT_EQ(encode_scaled(-10000, 1, true), "-2Bi");
  EXPECT_EQ(encode_scaled(-1e300, 1, true), "-aZl8N0y58M8");
  EXPECT_EQ(encode_scaled(1e300, 1, false), "aZl8N0y58M7");
}

// The infinity and NaN values write 0, while -1e300 clamps to int64 min.
TEST(CompressFact, SensorValuesAreScaledAndNonFiniteIsZero) {
  FactFields f;
  f.sensors = {{"a", "", 21.5, "m"},
               {"b", "", std::numeric_limits<double>::infinity(), "m"},
               {"c", "", std::nan(""), "m"},
               {"d", "", -1e300, "m"}};
  EXPECT_EQ(line_of(f), "dev.N.AAAAAAAA|a>.m:yG|b>.m:0|c>.m:0|d>.m:-aZl8N0y58M8|");
}

// Each text field of the record replaced by invalid UTF-8 in turn.
std::vector<FactFields> facts_with_invalid_text() {
  // Each of the eight cases spoils a different text field of the typical fact with invalid UTF-8.
  // The URL case uses an overlong sequence after the stripped prefix, and the message case uses a
  // surrogate.
  const std::string bad = "a\xFF";
  std::vector<FactFields> facts;
  for (int field = 0; field < 8; ++field) {
    FactFields f = typical_fact();
    switch (field) {
      case 0:
        f.device_id = bad;
        break;
      case 1:
        f.device_state = bad;
        break;
      case 2:
        f.sensors[1].id = bad;
        break;
      case 3:
        f.sensors[1].state = bad;
        break;
      case 4:
        f.sensors[3].unit = bad;
        break;
      case 5:
        f.geohash = bad;
        break;
      case 6:
        f.url = "https://\xC0\xAF";
        break;
      default:
        f.msg = "\xED\xBF\xBF";
        break;  // a surrogate
    }
    facts.push_back(f);
  }
  return facts;
}

TEST(CompressFact, RejectsMalformedRecords) {
  const Compressor c = compressor();
  const std::string good = fact_record(typical_fact());
  ASSERT_TRUE(compress_fact(c, as_bytes(good)).has_value());
  // Every strict prefix of a valid record must be refused, and so must the record with one extra
  // byte, so the reader checks that it consumed the whole input.
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(compress_fact(c, as_bytes(good.substr(0, n))).has_value());
  }
  EXPECT_FALSE(compress_fact(c, as_bytes(good + '\0')).has_value());
  for (const auto &fact : facts_with_invalid_text()) {
    EXPECT_FALSE(line_of(fact, c).has_value());
  }

  // A sensor count far beyond the record fails without reserving for it.
  FactFields header_only;
  std::string huge_count = fact_record(header_only);
  // Offset of the sensor count in a header-only record: the 4-byte length and "dev", the 4-byte
  // length and 2 state bytes, then the 8-byte timestamp.
  const size_t count_at = 4 + 3 + 4 + 2 + 8;
  for (size_t i = 0; i < 4; ++i) huge_count[count_at + i] = '\xFF';
  EXPECT_FALSE(compress_fact(c, as_bytes(huge_count)).has_value());
  // One sensor announced where only the 12 tail bytes follow.
  std::string one_short = fact_record(header_only);
  // Setting the last count byte to 1 announces one sensor, where only the three 4-byte tail
  // lengths follow.
  one_short[count_at + 3] = 1;
  EXPECT_FALSE(compress_fact(c, as_bytes(one_short)).has_value());

  // An OptLenString length running past the end, and one just short of the
  // absent marker.
  for (uint32_t length : {1u, 0xFFFFFFFEu}) {
    // Replaces the last tail length with a length that runs past the end of the record.
    std::string tail_past_end = fact_record(header_only);
    tail_past_end.resize(tail_past_end.size() - 4);
    put_u32(tail_past_end, length);
    EXPECT_FALSE(compress_fact(c, as_bytes(tail_past_end)).has_value());
  }
}

// compress_fact_into appends to out and reports success. On failure it returns kMalformedRecord
// and cuts out back to its length before the call.
TEST(CompressFact, IntoAppendsAndRestoresOnFailure) {
  const Compressor c = compressor();
  std::string out = "prefix:";
  LineMemo memo;
  ASSERT_TRUE(compress_fact_into(c, as_bytes(fact_record(typical_fact())), out, memo));
  EXPECT_EQ(out, std::string("prefix:") + kTypicalLine);
  const std::string before = out;
  const std::string bad = fact_record(typical_fact()) + "x";
  const auto failed = compress_fact_into(c, as_bytes(bad), out, memo);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), LineError::kMalformedRecord);
  EXPECT_EQ(out, before);
}

// Creates a handle from the kRegistry blob for each test and checks in TearDown that freeing it
// returns 1. A handle of 0 means creation failed.
class CompressFactExport : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string blob = registry_blob(kRegistry);
    handle_ = bq_compressor_create_v1(bytes_of(blob), blob.size());
    ASSERT_NE(handle_, 0u);
  }
  void TearDown() override { EXPECT_EQ(bq_compressor_free_v1(handle_), 1); }
  uint64_t handle_ = 0;
  const std::string fact_ = fact_record(typical_fact());
};

TEST_F(CompressFactExport, DeliversByTheCountRule) {
  const int32_t n = static_cast<int32_t>(std::strlen(kTypicalLine));
  // The count convention: when the buffer is null or too small, the call returns the line length
  // negated and writes nothing, and when the line fits it returns the length. The line is not
  // NUL-terminated, so exactly n bytes are enough.
  EXPECT_EQ(bq_compress_fact_v1(handle_, bytes_of(fact_), fact_.size(), nullptr, 0), -n);
  std::string buf(n + 8, '~');
  EXPECT_EQ(bq_compress_fact_v1(handle_, bytes_of(fact_), fact_.size(), buf.data(), n - 1), -n);
  EXPECT_EQ(buf, std::string(n + 8, '~'));
  EXPECT_EQ(bq_compress_fact_v1(handle_, bytes_of(fact_), fact_.size(), buf.data(), n), n);
  EXPECT_EQ(buf, kTypicalLine + std::string(8, '~'));
  EXPECT_EQ(bq_compress_fact_v1(handle_, bytes_of(fact_), fact_.size(), buf.data(), buf.size()), n);
}

TEST_F(CompressFactExport, FailsWithZero) {
  char buf[256];
  const std::string bad = fact_ + "x";
  EXPECT_EQ(bq_compress_fact_v1(0, bytes_of(fact_), fact_.size(), buf, sizeof buf), 0);
  // Every failure returns 0, which is neither a length nor a negated length. The failures include
  // handle 0, an unknown handle, null or empty input, and a malformed record even when only asking
  // for the size.
  EXPECT_EQ(bq_compress_fact_v1(handle_ + 1000, bytes_of(fact_), fact_.size(), buf, sizeof buf), 0);
  EXPECT_EQ(bq_compress_fact_v1(handle_, nullptr, fact_.size(), buf, sizeof buf), 0);
  EXPECT_EQ(bq_compress_fact_v1(handle_, bytes_of(fact_), 0, buf, sizeof buf), 0);
  EXPECT_EQ(bq_compress_fact_v1(handle_, bytes_of(bad), bad.size(), buf, sizeof buf), 0);
  EXPECT_EQ(bq_compress_fact_v1(handle_, bytes_of(bad), bad.size(), nullptr, 0), 0);
}

TEST_F(CompressFactExport, LongLinesAreDeliveredWhole) {
  FactFields f;
  f.msg = std::string(300000, 'm');  // beyond the reusable line buffer
  const std::string record = fact_record(f);
  const int32_t n = bq_compress_fact_v1(handle_, bytes_of(record), record.size(), nullptr, 0);
  // The line is the 15-character header, '@', then the 300000-byte message as unpadded base64,
  // 300000/3·4 = 400000 characters. The last call checks that a short line after this long one
  // still reports its own size.
  ASSERT_EQ(n, -(15 + 1 + 400000));
  std::string buf(static_cast<size_t>(-n), '\0');
  EXPECT_EQ(bq_compress_fact_v1(handle_, bytes_of(record), record.size(), buf.data(), buf.size()),
            -n);
  EXPECT_EQ(buf.substr(0, 18), "dev.N.AAAAAAAA|@bW");
  EXPECT_EQ(bq_compress_fact_v1(handle_, bytes_of(fact_), fact_.size(), nullptr, 0),
            -static_cast<int32_t>(std::strlen(kTypicalLine)));
}

// The writer keeps a memo of the states, units and segment heads of the
// lines before, and the split of a line it wrote is taken from the parts it
// wrote. Its lines must equal those of a writer that remembers nothing, and
// their split the scanned one, whatever the names and codes hold and
// however they repeat or change.
TEST(MemoLines, MemoLinesAndTheirSplitEqualThePlainOnes) {
  // The codes are made to contain the line's own separators '|', '>', ':' and '.', and one is
  // empty. This way a split guessed from the written parts would disagree with the scan if the
  // writer ever trusted it wrongly.
  const RegistryFields fields{
      4,
      0,
      {{"Cel", "C"}, {"nm", "n|m"}, {"kw", ">k:"}, {"m", "m"}, {"x", ""}},
      {{"OK", "o"}, {"ON", "1"}, {"bad", "b|d"}, {"gt", "g>t"}, {"dot", "."}}};
  const std::string blob = registry_blob(fields);
  const auto compressor = read_registry_blob(as_bytes(blob));
  ASSERT_TRUE(compressor);

  const std::vector<std::string> ids = {"1",    "node.7", "a|b",      "x>y", "s:1",
                                        "Temp", "",       "\xc3\xa9", "\xff"};
  const std::vector<std::string> states = {"OK", "ON", "ok", "bad", "gt", "dot", "", "w;x", "\xff"};
  const std::vector<std::string> units = {"Cel",
                                          "nm",
                                          "kW",
                                          "1500000000Hz",
                                          "m/s2",
                                          "unknown",
                                          "",
                                          "x",
                                          "1.5",
                                          "%RH",
                                          "\xc3\xa9"
                                          "C"};
  std::mt19937 rng(2016);
  LineMemo memo;
  DecomposedView view;
  std::string raw;
  size_t shown = 0;
  for (int i = 0; i < 20000; ++i) {
    // Mostly the same sensors as a few lines before, sometimes something else.
    const bool settled = rng() % 4 != 0;
    FactFields fact;
    fact.device_id = settled ? "1" : ids[rng() % ids.size()];
    fact.device_state = settled ? "ON" : states[rng() % states.size()];
    // The base timestamp is already in milliseconds and grows by up to 10 s per line, so the memo
    // sees a time that changes on every line.
    fact.timestamp = 1458031648545.0 + static_cast<double>(i * 5000 + rng() % 5000);
    const size_t sensors = settled ? 4 : rng() % 6;
    for (size_t k = 0; k < sensors; ++k) {
      SensorFields s;
      s.id = settled ? std::string(1, static_cast<char>('A' + k)) : ids[rng() % ids.size()];
      s.state = settled ? "OK" : states[rng() % states.size()];
      s.unit = settled ? units[std::array<size_t, 4>{0, 2, 4, 7}[k]] : units[rng() % units.size()];
      s.value = static_cast<double>(static_cast<int>(rng() % 200000) - 100000) / 1000.0;
      fact.sensors.push_back(s);
    }
    if (rng() % 10 == 0) fact.geohash = ids[rng() % ids.size()];
    if (rng() % 20 == 0) fact.url = "https://x>y|z";
    if (rng() % 20 == 0) fact.msg = "m:1";
    const std::string record = fact_record(fact);

    const auto plain = compress_fact(*compressor, as_bytes(record));
    // Each line is appended after a "42;" prefix into a buffer that is reset every time, while the
    // memo carries across lines.
    raw = "42;";
    const bool ok = compress_fact_into(*compressor, as_bytes(record), raw, memo).ok();
    ASSERT_EQ(ok, plain.has_value()) << i;
    ASSERT_EQ(raw, ok ? "42;" + *plain : "42;") << i;
    if (!ok) continue;
    // shows_split tells whether the writer recorded a split for this line. Such lines are counted
    // to prove that the memo path is really used, and the check after the loop requires it for
    // most lines.
    shown += memo.written.shows_split;
    const auto reference = decompose_line(raw);
    const auto written = decompose_written_line(raw, memo.written, view);
    ASSERT_EQ(written.ok(), reference.ok()) << raw;
    if (!reference) {
      ASSERT_EQ(written.error(), reference.error()) << raw;
      continue;
    }
    ASSERT_EQ(view.ts_text, reference->ts_text) << raw;
    ASSERT_EQ(view.sig, reference->sig) << raw;
    ASSERT_EQ(std::vector<std::string>(view.vals.begin(), view.vals.end()), reference->vals) << raw;
    // A timestamp the split knew is the one its text carries.
    if (view.timestamp) {
      // When the written split carries a parsed timestamp, it must equal what reading its
      // timestamp text gives.
      ASSERT_EQ(view.timestamp, read_timestamp_text(view.ts_text)) << raw;
    }
  }
  EXPECT_GT(shown, 10000u);  // the usual lines show their split
}

// Where the parts cannot show the split as the scan makes it, the scan
// decides: a line beyond the limit, a ';' in the device id of a line without
// an address prefix, a '|' in the device id.
TEST(MemoLines, WrittenSplitDefersToTheScan) {
  const Compressor c = compressor();
  const struct {
    std::string prefix;
    std::string device_id;
  } cases[] = {
      {"1;", std::string(kMaxLineBytes, 'd')},
      {"", "a;b.c"},
      {"", "plain"},
      {"7;", "a|b"},
      {"7;", "x;y"},
  };
  LineMemo memo;
  DecomposedView view;
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.prefix + tc.device_id.substr(0, 20));
    FactFields fact;  // without tails: those always go the scan's way
    fact.device_id = tc.device_id;
    fact.device_state = "ON";
    fact.sensors = typical_fact().sensors;
    std::string raw = tc.prefix;
    ASSERT_TRUE(compress_fact_into(c, as_bytes(fact_record(fact)), raw, memo));
    const auto reference = decompose_line(raw);
    const auto written = decompose_written_line(raw, memo.written, view);
    ASSERT_EQ(written.ok(), reference.ok());
    if (!reference) {
      EXPECT_EQ(written.error(), reference.error());
      continue;
    }
    EXPECT_EQ(view.ts_text, reference->ts_text);
    EXPECT_EQ(view.sig, reference->sig);
    EXPECT_EQ(std::vector<std::string>(view.vals.begin(), view.vals.end()), reference->vals);
    if (view.timestamp) {
      EXPECT_EQ(view.timestamp, read_timestamp_text(view.ts_text));
    }
  }
}

// The written split keeps the signature of the heads of the line before:
// a line with fewer or more of the same sensors, or one whose head changed,
// must not take a signature kept for another.
TEST(MemoLines, WrittenSplitFollowsTheSensorsOfEachLine) {
  // Sensor lists that drop, restore, empty and rename the heads between lines, so a signature kept
  // from the line before must not be reused when the heads changed.
  const Compressor c = compressor();
  const std::vector<SensorFields> all = typical_fact().sensors;
  ASSERT_GE(all.size(), 3u);
  SensorFields renamed = all[1];
  renamed.id = "h2";
  const std::vector<std::vector<SensorFields>> lines = {
      all, {all[0], all[1]}, all, {}, {all[0], renamed, all[2]}, {all[0], all[1], all[2]}, all,
  };
  LineMemo memo;
  DecomposedView view;
  size_t shown = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    FactFields fact;  // without tails: those always go the scan's way
    fact.device_id = "node1";
    fact.device_state = "ON";
    fact.timestamp = 1700000000.5 + static_cast<double>(i);
    fact.sensors = lines[i];
    std::string raw = "9;";
    ASSERT_TRUE(compress_fact_into(c, as_bytes(fact_record(fact)), raw, memo));
    const auto reference = decompose_line(raw);
    ASSERT_TRUE(reference);
    ASSERT_TRUE(decompose_written_line(raw, memo.written, view));
    shown += view.timestamp.has_value();
    EXPECT_EQ(view.sig, reference->sig);
    EXPECT_EQ(std::vector<std::string>(view.vals.begin(), view.vals.end()), reference->vals);
  }
  EXPECT_EQ(shown, lines.size());  // every line here takes the written split
}

// bq_compress_fact_v1 keeps a memo per thread for the compressor it used
// last: compressors used in turn, freed and created again, must each give
// their own lines.
TEST(CompressThreadMemo, CompressMemoFollowsTheCompressorHandle) {
  // Two registries give different codes for the same unit and state, and they swap handles each
  // round, so a memo kept for the wrong compressor writes a visibly wrong line.
  const RegistryFields registries[2] = {{2, 0, {{"Cel", "C"}}, {{"OK", "o"}}},
                                        {3, 0, {{"Cel", "K"}}, {{"OK", "k"}}}};
  FactFields fact;
  fact.sensors = {{"t", "OK", 21.5, "Cel"}, {"h", "OK", 40, "Cel"}, {"x", "bad", 1, "m/s"}};
  const std::string record = fact_record(fact);
  for (int round = 0; round < 3; ++round) {
    uint64_t handles[2];
    std::string expected[2];
    for (int k = 0; k < 2; ++k) {
      const std::string blob = registry_blob(registries[(k + round) % 2]);
      handles[k] = bq_compressor_create_v1(bytes_of(blob), blob.size());
      ASSERT_NE(handles[k], 0u);
      expected[k] = *compress_fact(*read_registry_blob(as_bytes(blob)), as_bytes(record));
    }
    ASSERT_NE(expected[0], expected[1]);
    for (int i = 0; i < 6; ++i) {
      // Handle 0 is used on i = 0 and 3, and handle 1 otherwise, so the per-thread memo switches
      // compressors both ways several times.
      const int k = i % 3 == 0 ? 0 : 1;
      char out[256];
      const int32_t n =
          bq_compress_fact_v1(handles[k], bytes_of(record), record.size(), out, sizeof out);
      ASSERT_GT(n, 0);
      EXPECT_EQ(std::string(out, static_cast<size_t>(n)), expected[k]) << round << " " << i;
    }
    for (const uint64_t h : handles) ASSERT_EQ(bq_compressor_free_v1(h), 1);
  }
}

// The thread keeps the compressor it used last; freeing that handle, on this
// thread or another, must still make the next compression with it fail,
// while freeing another handle changes nothing for it.
TEST(CompressThreadMemo, CompressCacheForgetsFreedHandles) {
  // Every compression here writes into the same out buffer, and only the return value is checked,
  // where more than zero is success and 0 is failure.
  const std::string blob = registry_blob({2, 0, {{"Cel", "C"}}, {{"OK", "o"}}});
  FactFields fact;
  fact.sensors = {{"t", "OK", 21.5, "Cel"}};
  const std::string record = fact_record(fact);
  char out[256];
  const auto compress = [&](uint64_t h) {
    return bq_compress_fact_v1(h, bytes_of(record), record.size(), out, sizeof out);
  };
  const uint64_t kept = bq_compressor_create_v1(bytes_of(blob), blob.size());
  const uint64_t other = bq_compressor_create_v1(bytes_of(blob), blob.size());
  ASSERT_GT(compress(kept), 0);
  ASSERT_EQ(bq_compressor_free_v1(other), 1);
  // Freeing a different handle must not drop the compressor this thread used last.
  EXPECT_GT(compress(kept), 0);  // another handle's removal: acquired again, still there
  ASSERT_EQ(bq_compressor_free_v1(kept), 1);
  EXPECT_EQ(compress(kept), 0);

  const uint64_t shared = bq_compressor_create_v1(bytes_of(blob), blob.size());
  ASSERT_GT(compress(shared), 0);
  // The handle is freed from another thread, which then joins, and the next compression on this
  // thread must still see it as gone and return 0.
  std::thread([&] { ASSERT_EQ(bq_compressor_free_v1(shared), 1); }).join();
  EXPECT_EQ(compress(shared), 0);
}

}  // namespace
}  // namespace nucore
