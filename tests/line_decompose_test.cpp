/*
 * Tests how a line splits into timestamp text, a signature with the \x01 placeholder for each
 * value, and the values. It checks the refusal of non-lines with a LineError, and that
 * decompose_line_into, with a reused view, agrees with decompose_line. It also checks
 * bq_auto_decompose_input's binary layout and its count rule.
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
#include "line/fact_json.hpp"
#include "request/decompress_request.hpp"
#include "request/run_request.hpp"

#include <string>

#include "brenvolquist_nucore.h"
#include "line/decompose.hpp"

namespace nucore {
namespace {

// Replaces the \x01 placeholder with '#' so the expected signatures stay readable.
std::string sig_text(std::string s) {
  for (char &c : s)
    if (c == '\x01') c = '#';
  return s;
}

struct DecomposeCase {
  const char *line;
  const char *ts;
  const char *sig;  // '#' stands for the value placeholder
  std::vector<std::string> vals;
};

// The expectations show the rules at work. Only the text after the first ';' is kept, and the
// head's last '.' field becomes {TS}. A segment splits only when a ':' follows its first '>', and
// it splits at the last ':'. Empty segments are dropped, and the signature always ends with '|'.
TEST(DecomposeLine, SplitsLines) {
  const DecomposeCase cases[] = {
      {"A.B|", "B", "A.{TS}||", {}},
      {"A.|x>y:z", "", "A.{TS}|x>#:#|", {"y", "z"}},
      {"p;q;A.T|s>a:b", "T", "q;A.{TS}|s>#:#|", {"a", "b"}},
      {"A.T|s>a:b|&x;B.U|t>c:d", "U", "B.{TS}|t>#:#|", {"c", "d"}},
      {"A.T|s>a:b:c", "T", "A.{TS}|s>#:#|", {"a:b", "c"}},
      {"A.T|s>>a:b", "T", "A.{TS}|s>#:#|", {">a", "b"}},
      {"A.T|s:1|s>1", "T", "A.{TS}|s:1|s>1|", {}},
      {"A.T|a>b:c||d>e:f|", "T", "A.{TS}|a>#:#|d>#:#|", {"b", "c", "e", "f"}},
      {"A.B.C|x>y:z", "C", "A.B.{TS}|x>#:#|", {"y", "z"}},
      {"42;D1.ON.AAAAAAAB|t1>OK.C:1a|h1>OK.P:Z|&note",
       "AAAAAAAB",
       "D1.ON.{TS}|t1>#:#|h1>#:#|&note|",
       {"OK.C", "1a", "OK.P", "Z"}},
      {"a:b>c.T|x:y>z", "T", "a:b>c.{TS}|x:y>z|", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    const auto d = decompose_line(c.line);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->ts_text, c.ts);
    EXPECT_EQ(sig_text(d->sig), c.sig);
    EXPECT_EQ(d->vals, c.vals);
  }
}

// many_sensors holds kMaxLineSensors + 1 empty "s>:" segments, one past the limit, because the
// loop runs to i <= kMaxLineSensors.
TEST(DecomposeLine, RejectsNonLinesSayingWhy) {
  std::string many_sensors = "d.T|";
  for (size_t i = 0; i <= kMaxLineSensors; ++i) many_sensors += "s>:|";
  const struct {
    std::string line;
    LineError error;
  } cases[] = {
      {"no-bar.text", LineError::kNoHead},
      {"A.T|s>a:b|&x;y", LineError::kNoHead},  // the prefix ends at the first ';'
      {"", LineError::kNoHead},
      {"x;", LineError::kNoHead},
      {"nodot|x>y:z", LineError::kNoTimestamp},
      {"7;nodot|x.y", LineError::kNoTimestamp},
      {"d.T|" + std::string(kMaxLineBytes, 'x'), LineError::kTooLong},
      {many_sensors, LineError::kTooManySensors},
  };
  DecomposedView view;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    const auto d = decompose_line(c.line);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), c.error);
    const auto into = decompose_line_into(c.line, view);
    ASSERT_FALSE(into);
    EXPECT_EQ(into.error(), c.error);
  }
}

// The layout is a 4-byte big-endian length of the timestamp, then of the signature, then the value
// count, followed by those bytes. "A.B|" gives 12 + 1 ("B") + 8 ("A.{TS}||") = 21.
TEST(AutoDecomposeInput, WritesBinaryForm) {
  uint8_t out[64] = {};
  ASSERT_EQ(bq_auto_decompose_input("A.B|", 4, out, sizeof out), 21);
  const uint8_t expected[] = {0, 0,   0,   1,   0,   0,   0,   8,   0,   0,  0,
                              0, 'B', 'A', '.', '{', 'T', 'S', '}', '|', '|'};
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 21),
            std::string(reinterpret_cast<const char *>(expected), 21));
  // Lengths of all values first, then their bytes.
  ASSERT_EQ(bq_auto_decompose_input("A.T|s>ab:c", 10, out, sizeof out), 12 + 1 + 13 + 8 + 3);
  // Offset 26 is 12 + 1 for "T" + 13 for the signature. What follows is the lengths 2 and 1, then
  // "abc".
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out) + 26, 11), std::string("\0\0\0\x02\0\0\0\x01"
                                                                             "abc",
                                                                             11));
}

// A missing or too small output returns minus the size needed (-21). Null or empty input, the
// invalid UTF-8 byte \xff, or a line that will not split returns 0.
TEST(AutoDecomposeInput, CountRuleAndFailures) {
  uint8_t out[21];
  EXPECT_EQ(bq_auto_decompose_input("A.B|", 4, nullptr, 0), -21);
  EXPECT_EQ(bq_auto_decompose_input("A.B|", 4, out, 20), -21);
  EXPECT_EQ(bq_auto_decompose_input(nullptr, 4, out, 21), 0);
  EXPECT_EQ(bq_auto_decompose_input("A.B|", 0, out, 21), 0);
  EXPECT_EQ(bq_auto_decompose_input("A.B|\xff", 5, out, 21), 0);
  EXPECT_EQ(bq_auto_decompose_input("nodot|", 6, out, 21), 0);
}

// Lines made of the characters that steer the split.
std::string random_line(std::mt19937 &rng) {
  const std::string pieces[] = {"|",  ">", ":",    ";",    ".",   "a", "Temp", "o.C",
                                "3p", "",  "\x01", "{TS}", "&u4", "#", "@"};
  std::string line;
  const size_t n = rng() % 24;
  for (size_t k = 0; k < n; ++k) line += pieces[rng() % std::size(pieces)];
  return line;
}

// Reusing one view across 50000 lines checks that each call fully replaces the previous result.
// view.vals is copied into strings so it can be compared with decompose_line's values.
TEST(Decompose, DecomposeIntoMatchesDecompose) {
  std::mt19937 rng(4);
  DecomposedView view;  // reused, as the batch reuses it
  for (int i = 0; i < 50000; ++i) {
    const std::string line = random_line(rng);
    const auto plain = decompose_line(line);
    ASSERT_EQ(decompose_line_into(line, view).ok(), plain.ok()) << line;
    if (!plain) continue;
    ASSERT_EQ(view.ts_text, plain->ts_text) << line;
    ASSERT_EQ(view.sig, plain->sig) << line;
    ASSERT_EQ(std::vector<std::string>(view.vals.begin(), view.vals.end()), plain->vals) << line;
  }
}

}  // namespace
}  // namespace nucore
