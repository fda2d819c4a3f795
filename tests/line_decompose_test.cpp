#include <gtest/gtest.h>

#include <string>

#include "brenvolquist_nucore.h"
#include "line/decompose.hpp"

namespace nucore {
namespace {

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
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->ts_text, c.ts);
    EXPECT_EQ(sig_text(d->sig), c.sig);
    EXPECT_EQ(d->vals, c.vals);
  }
}

TEST(DecomposeLine, RejectsNonLines) {
  for (const char *line : {"no-bar.text", "nodot|x>y:z", "A.T|s>a:b|&x;y", "", "x;"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(decompose_line(line).has_value());
  }
}

TEST(AutoDecomposeInput, WritesBinaryForm) {
  uint8_t out[64] = {};
  ASSERT_EQ(bq_auto_decompose_input("A.B|", 4, out, sizeof out), 21);
  const uint8_t expected[] = {0, 0,   0,   1,   0,   0,   0,   8,   0,   0,  0,
                              0, 'B', 'A', '.', '{', 'T', 'S', '}', '|', '|'};
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 21),
            std::string(reinterpret_cast<const char *>(expected), 21));
  // Lengths of all values first, then their bytes.
  ASSERT_EQ(bq_auto_decompose_input("A.T|s>ab:c", 10, out, sizeof out), 12 + 1 + 13 + 8 + 3);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out) + 26, 11), std::string("\0\0\0\x02\0\0\0\x01"
                                                                             "abc",
                                                                             11));
}

TEST(AutoDecomposeInput, CountRuleAndFailures) {
  uint8_t out[21];
  EXPECT_EQ(bq_auto_decompose_input("A.B|", 4, nullptr, 0), -21);
  EXPECT_EQ(bq_auto_decompose_input("A.B|", 4, out, 20), -21);
  EXPECT_EQ(bq_auto_decompose_input(nullptr, 4, out, 21), 0);
  EXPECT_EQ(bq_auto_decompose_input("A.B|", 0, out, 21), 0);
  EXPECT_EQ(bq_auto_decompose_input("A.B|\xff", 5, out, 21), 0);
  EXPECT_EQ(bq_auto_decompose_input("nodot|", 6, out, 21), 0);
}

}  // namespace
}  // namespace nucore
