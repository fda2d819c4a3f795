/*
 * Tests how compressor registry blobs are read and how the exported create, free and acquire calls
 * built on them behave. read parses a blob into an optional Compressor, and create hands the same
 * bytes to the exported constructor, which returns a handle number or 0. The tests check how the
 * scale exponent, the millisecond flag and the unit and state name/code pairs become fields, and
 * that malformed blobs are refused. They also check how handles are numbered, freed and looked up
 * in the process-wide table. Tests that need that table empty run their checks in a fresh child
 * process.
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
#include "line/decompose.hpp"
#include "line/fact_json.hpp"
#include "request/decompress_request.hpp"
#include "request/run_request.hpp"

#include <string>
#include <vector>

#include "brenvolquist_nucore.h"
#include "compress/compressor_table.hpp"
#include "compress/registry_blob.hpp"
#include "compress_records.hpp"

namespace nucore {
namespace {

using namespace test_records;

// An empty optional means read_registry_blob refused the blob.
std::optional<Compressor> read(const std::string &blob) {
  return read_registry_blob(as_bytes(blob));
}

// Returns the handle the export issues, or 0 when it refuses the blob.
uint64_t create(const std::string &blob) {
  return bq_compressor_create_v1(bytes_of(blob), blob.size());
}

// Scale exponent 4 (scale 10000), millisecond flag 1, two unit pairs and one state pair; "KM" is
// stored folded as "km", as the acquire test below shows.
const RegistryFields kPairs{4, 1, {{"KM", "K"}, {"celsius", "C"}}, {{"ok", "1"}}};

TEST(RegistryBlob, ReadsTheSmallestBlob) {
  const std::string blob = registry_blob({});
  // With no pairs only the fixed fields remain, and they take 13 bytes.
  ASSERT_EQ(blob.size(), 13u);
  const auto c = read(blob);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->unit_codes.empty());
  EXPECT_TRUE(c->state_codes.empty());
  EXPECT_EQ(c->scale, 1);
  EXPECT_FALSE(c->ts_to_ms);
}

TEST(RegistryBlob, ScaleIsTenToTheExponent) {
  int64_t expected = 1;
  // Exponent 0 gives 10^0 = 1, and each step multiplies by ten after checking.
  for (uint32_t exp = 0; exp <= 18; ++exp) {
    SCOPED_TRACE(exp);
    const auto c = read(registry_blob({exp, 0, {}, {}}));
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->scale, expected);
    // Skipping the multiply after exp 18 keeps expected at 10^18, since one more step would
    // overflow int64.
    if (exp < 18) expected *= 10;
  }
  EXPECT_EQ(expected, 1'000'000'000'000'000'000);
  // 10^19 is above the int64 maximum of about 9.22e18, so 19 and everything larger are refused,
  // including an exponent with only the top bit set and one with all bits set.
  for (uint32_t exp : {19u, 20u, 0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(exp);
    EXPECT_FALSE(read(registry_blob({exp, 0, {}, {}})).has_value());
  }
}

TEST(RegistryBlob, AnyNonZeroByteTurnsMillisecondsOn) {
  // A lowest bit, another low bit, the top bit and all bits each turn ts_to_ms on; the
  // smallest-blob test shows a zero byte leaves it off.
  for (int flag : {1, 2, 0x80, 0xFF}) {
    const auto c = read(registry_blob({0, static_cast<uint8_t>(flag), {}, {}}));
    ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(c->ts_to_ms);
  }
}

TEST(RegistryBlob, FoldsAsciiLettersOfNamesOnly) {
  const auto c = read(registry_blob({0,
                                     0,
                                     {{"KM", "A"}, {"Mps", "Ms"}, {"km", "B"}, {"ÄBÇ", "x"}},
                                     {{"Ok", "1"}, {"OK", "2"}, {"warm", "W"}}}));
  ASSERT_TRUE(c.has_value());
  // The later of two names that fold alike wins; codes keep their case.
  EXPECT_EQ(c->unit_codes.size(), 3u);
  // "KM" and "km" both fold to "km", and the later pair's code "B" is kept, so four unit pairs
  // leave three entries.
  EXPECT_EQ(c->unit_codes.at("km"), "B");
  EXPECT_EQ(c->unit_codes.at("mps"), "Ms");
  EXPECT_EQ(c->unit_codes.at("ÄbÇ"), "x");  // non-ASCII letters unchanged
  EXPECT_EQ(c->state_codes.size(), 2u);
  // "Ok" and "OK" fold alike; the later code "2" replaces "1".
  EXPECT_EQ(c->state_codes.at("ok"), "2");
  EXPECT_EQ(c->state_codes.at("warm"), "W");
}

TEST(RegistryBlob, RejectsMalformedBlobs) {
  const std::string good = registry_blob(kPairs);
  ASSERT_TRUE(read(good).has_value());
  // Every truncation of a good blob, the 12-byte blob without the state count
  // among them.
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    // Each prefix shorter than the good blob is refused, from the empty string upward.
    EXPECT_FALSE(read(good.substr(0, n)).has_value());
  }

  std::string past_end = registry_blob({0, 0, {{"m", "x"}}, {}});
  // Index 17 is 5 fixed bytes + 4 of unit count + 4 of name length + the one-byte name "m" + 3,
  // which is the last byte of the code's length; 9 there asks for nine bytes where only "x" is
  // left.
  past_end[5 + 4 + 4 + 1 + 3] = 9;  // the code's length points past the end

  std::string huge_count = registry_blob({});
  // Bytes 5 to 8 hold the unit count, and all 0xFF claims far more pairs than 13 bytes can hold.
  huge_count[5] = huge_count[6] = huge_count[7] = huge_count[8] = '\xFF';

  std::string state_count_short = registry_blob({});
  // Byte 12 is the last byte of the four-byte state count that ends the 13-byte blob.
  state_count_short[12] = 1;  // one state pair announced, none present

  // Each case breaks one thing in a blob that would otherwise parse: an extra byte, a length or
  // count that overruns, a name or code that is not valid UTF-8, or an exponent out of range.
  const std::vector<std::pair<const char *, std::string>> cases = {
      {"trailing byte", good + '\0'},
      {"code past the end", past_end},
      {"unit count beyond the blob", huge_count},
      {"state pair missing", state_count_short},
      {"name not UTF-8", registry_blob({0, 0, {{"k\xFF", "K"}}, {}})},
      {"code not UTF-8", registry_blob({0, 0, {}, {{"ok", "\xC0\x80"}}})},
      {"surrogate in name", registry_blob({0, 0, {{"\xED\xA0\x80", "K"}}, {}})},
      {"scale_exp 19", registry_blob({19, 0, {}, {}})},
  };
  for (const auto &[what, blob] : cases) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(read(blob).has_value());
  }
}

TEST(CompressorExports, RejectedBlobsConsumeNoHandle) {
  const std::string good = registry_blob(kPairs);
  const uint64_t first = create(good);
  ASSERT_NE(first, 0u);
  EXPECT_EQ(bq_compressor_create_v1(nullptr, 13), 0u);
  EXPECT_EQ(bq_compressor_create_v1(bytes_of(good), 0), 0u);
  EXPECT_EQ(create(good.substr(0, 4)), 0u);
  EXPECT_EQ(create(good + 'x'), 0u);
  EXPECT_EQ(create(registry_blob({19, 0, {}, {}})), 0u);
  // None of the five refused inputs (null data, zero length, a 4-byte prefix, a trailing byte,
  // exponent 19) drew a number, so the next good blob gets first + 1.
  EXPECT_EQ(create(good), first + 1);
  EXPECT_EQ(bq_compressor_free_v1(first), 1);
  EXPECT_EQ(bq_compressor_free_v1(first + 1), 1);
}

TEST(CompressorExports, FreeRemovesOnce) {
  const uint64_t h = create(registry_blob(kPairs));
  ASSERT_NE(h, 0u);
  EXPECT_NE(acquire_compressor(h), nullptr);
  EXPECT_EQ(bq_compressor_free_v1(h), 1);
  // The second free finds nothing and returns 0, and acquire then gives nullptr.
  EXPECT_EQ(bq_compressor_free_v1(h), 0);
  EXPECT_EQ(acquire_compressor(h), nullptr);
  // Handle 0, which is create's failure value, and a number never issued both free to 0.
  EXPECT_EQ(bq_compressor_free_v1(0), 0);
  EXPECT_EQ(bq_compressor_free_v1(h + 1000), 0);
  EXPECT_EQ(acquire_compressor(0), nullptr);
  // A freed handle stays dead: the next compressor gets a new number.
  const uint64_t next = create(registry_blob({}));
  EXPECT_GT(next, h);
  EXPECT_EQ(bq_compressor_free_v1(next), 1);
}

TEST(CompressorExports, AcquiredCompressorHoldsTheBlobsVocabulary) {
  const uint64_t h = create(registry_blob(kPairs));
  const auto c = acquire_compressor(h);
  ASSERT_NE(c, nullptr);
  // The exponent 4 in kPairs becomes scale 10000 and its flag byte 1 becomes ts_to_ms.
  EXPECT_EQ(c->scale, 10000);
  EXPECT_TRUE(c->ts_to_ms);
  EXPECT_EQ(c->unit_codes.at("km"), "K");
  EXPECT_EQ(c->state_codes.at("ok"), "1");
  EXPECT_EQ(bq_compressor_free_v1(h), 1);
}

// The following run their checks in a child process started afresh, where the
// process-wide table is new.
class CompressorTableFreshProcess : public ::testing::Test {
 protected:
  // With the "threadsafe" style, EXPECT_EXIT re-runs the test binary for just this test, so the
  // child does not inherit this process's table or handle counter.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(CompressorTableFreshProcess, FirstHandleIsOne) {
  // The 12-byte prefix is refused without drawing a number, so the first good blob gets 1 and,
  // after one more refusal, the next gets 2.
  EXPECT_EXIT(
      {
        const std::string good = registry_blob({});
        const bool ok = create(good.substr(0, 12)) == 0 && create(good) == 1 &&
                        create(good + 'x') == 0 && create(good) == 2;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(CompressorTableFreshProcess, UnusableLockFailsEveryCall) {
  EXPECT_EXIT(
      {
        const std::string blob = registry_blob({});
        const uint64_t live = create(blob);
        try {
          // Hold takes the table's guard, and the throw unwinds through it while it is held; the
          // checks below expect this to leave the guard unusable.
          GuardedMutex::Hold hold(compressor_table().guard());
          throw 1;  // a holder that failed
        } catch (int) {
        }
        const std::string fact = fact_record({});
        char line[64];
        const bool ok =
            live == 1 && create(blob) == 0 && bq_compressor_free_v1(live) == 0 &&
            acquire_compressor(live) == nullptr &&
            bq_compress_fact_v1(live, bytes_of(fact), fact.size(), line, sizeof line) == 0 &&
            // the failed create drew number 2 and lost it
            compressor_table().next_handle() == 3;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A compressor keeps the registry's own spellings of small tables with their
// texts; a line must not depend on whether they are there.
TEST(KnownTexts, KnownRegistryNamesGiveTheLookedUpTexts) {
  // The names stress lookup: two that fold alike, one with a leading multiplier, a code holding
  // "|", "unknown", the empty name, one with "/" and an exponent, one padded with spaces, a
  // non-ASCII one and "nan". The states also repeat a folded name and include the empty one.
  const RegistryFields fields{3,
                              0,
                              {{"KM", "K"},
                               {"km", "k2"},
                               {"1000W", "w"},
                               {"kW", "kw|"},
                               {"unknown", "u"},
                               {"", "e"},
                               {"m/s2", "v"},
                               {" Cel ", "C"},
                               {"\xc3\x84"
                                "b",
                                "x"},
                               {"nan", "N"}},
                              {{"OK", "o"}, {"ok", "0"}, {"Warn", "W"}, {"", "-"}}};
  const std::string blob = registry_blob(fields);
  const auto with_known = read_registry_blob(as_bytes(blob));
  ASSERT_TRUE(with_known);
  EXPECT_FALSE(with_known->known_units.empty());
  EXPECT_FALSE(with_known->known_states.empty());
  // plain is the same compressor without known texts, so any difference in output can come only
  // from them.
  Compressor plain = *with_known;
  plain.known_units.clear();
  plain.known_states.clear();

  std::vector<std::string> units, states;
  for (const auto &u : fields.units) units.push_back(u.name);
  for (const auto &st : fields.states) states.push_back(st.name);
  // These spellings are not in the registry: other letter cases, the trimmed form of " Cel ", and
  // "x", which has no code.
  units.insert(units.end(), {"Km", "kw", "1000w", "x", "Cel"});
  states.insert(states.end(), {"oK", "warn", "x"});
  for (const auto &unit : units)
    for (const auto &state : states) {
      FactFields fact;
      fact.device_state = state;
      fact.sensors = {{"a", state, 12.5, unit}, {"b", state, -3, unit}};
      const std::string record = fact_record(fact);
      const auto line = compress_fact(*with_known, as_bytes(record));
      ASSERT_TRUE(line);
      // Lines must match byte for byte, and the streamed message names the failing unit and state.
      EXPECT_EQ(line, compress_fact(plain, as_bytes(record))) << unit << " " << state;
    }
}

// No known texts for a table of more names than are searched in order.
TEST(KnownTexts, LargeRegistriesKeepNoKnownTexts) {
  // kMaxKnownTexts + 1 unit names "u0", "u1" and so on, which is one more than are searched in
  // order, plus a single state pair.
  RegistryFields fields{0, 0, {}, {{"OK", "o"}}};
  for (size_t i = 0; i <= kMaxKnownTexts; ++i) {
    std::string name = "u";
    name += std::to_string(i);
    fields.units.push_back({name, "c"});
  }
  const std::string blob = registry_blob(fields);
  const auto c = read_registry_blob(as_bytes(blob));
  ASSERT_TRUE(c);
  // Past the limit the units keep no known texts, while the one-name state table still keeps its
  // own.
  EXPECT_TRUE(c->known_units.empty());
  EXPECT_EQ(c->known_states.size(), 1u);
}

}  // namespace
}  // namespace nucore
