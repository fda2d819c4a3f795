#include "compress/scaled_value.hpp"

#include <cmath>
#include <limits>

#include "codec/base62.hpp"

namespace nucore {
namespace {

// A fraction this close to one half is a tie: products such as 0.145 * 100
// land a hair off .5 and must still round to even.
constexpr double kTieLow = 0.499999999999;
constexpr double kTieHigh = 0.500000000001;

// Saturating conversion of an integral double; NaN gives 0.
int64_t saturate_i64(double v) noexcept {
  if (std::isnan(v)) return 0;
  constexpr double kTwo63 = 9223372036854775808.0;
  if (v >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (v < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

int64_t scaled_integer(double x, int64_t scale, bool scaling) noexcept {
  if (!scaling) return saturate_i64(std::trunc(x));
  const double y = x * static_cast<double>(scale);
  if (!std::isfinite(y)) return 0;
  const double f = std::floor(y);
  const double d = y - f;
  if (d < kTieLow) return saturate_i64(f);
  if (d > kTieHigh) return saturate_i64(f + 1);
  const bool f_is_odd = std::fmod(f, 2.0) != 0;
  return saturate_i64(f_is_odd ? f + 1 : f);
}

void append_scaled(double x, int64_t scale, bool scaling, std::string &out) {
  base62_append(scaled_integer(x, scale, scaling), out);
}

}  // namespace nucore
