// The templates a receiver holds before each decompress input, and the
// lines the seed corpus's packets were made from: the corpus generator
// sends these lines, in this order, through a fresh sending context, so the
// template ids it assigns are the ones listed here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

struct KnownTemplate {
  uint32_t aid;
  uint32_t tid;
  std::string line;
};

// 64 sensors: 128 values, the most a DIFF can address.
inline std::string wide_line() {
  std::string line = "wide.ON.AYvP5Wh7|";
  for (int i = 0; i < 64; ++i) line += "s" + std::to_string(i) + ">OK.C:" + std::to_string(i) + "|";
  return line;
}

inline const std::vector<KnownTemplate> &known_templates() {
  static const std::vector<KnownTemplate> known = {
      {1234, 24, "node7.ON.AYvP5Wh7|t1>OK.Cel:TVK|h1>OK.%:-8sc|"},
      {1234, 25,
       "node7.ON.AYvP5Wh7|a>OK.C:1|b>OK.C:2|c>OK.C:3|d>OK.C:4|e>OK.C:5|&u4pruydqqvj|"
       "#ZXhhbXBsZS5vcmc|@aGVsbG8"},
      {1234, 26, "node7.ON.AYvP5Wh7|&gh|"},
      {7, 24, wide_line()},
      {0, 24, "z.OFF.AAAAAAAB|s>a:b|@bXNn"},
  };
  return known;
}

}  // namespace fuzz
