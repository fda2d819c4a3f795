// Sensor values and unit multipliers as Base62 integers: scaled by the
// compressor's power of ten and rounded half to even within a tolerance band,
// or truncated toward zero when scaling is off.
#pragma once

#include <cstdint>
#include <string>

namespace nucore {

// The integer written for x: with scaling, x * scale rounded (0 when that
// product is infinite or NaN); without, x truncated. Both saturate to the
// int64 range, and NaN gives 0.
[[nodiscard]] int64_t scaled_integer(double x, int64_t scale, bool scaling) noexcept;

// The Base62 text of scaled_integer, appended to out.
void append_scaled(double x, int64_t scale, bool scaling, std::string &out);

[[nodiscard]] inline std::string encode_scaled(double x, int64_t scale, bool scaling) {
  std::string out;
  append_scaled(x, scale, scaling, out);
  return out;
}

}  // namespace nucore
