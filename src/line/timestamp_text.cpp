#include "line/timestamp_text.hpp"

#include <cmath>
#include <limits>

#include "codec/base64.hpp"

namespace nucore {
namespace {

// Seconds since 1970 stay below this until the year 5138; milliseconds pass
// it from 1973 on.
constexpr double kSecondsLimit = 1e11;

}  // namespace

uint64_t timestamp_ticks(double timestamp, bool ts_to_ms) noexcept {
  double t = timestamp;
  if (ts_to_ms && t < kSecondsLimit) t *= 1000;
  t = std::trunc(t);
  if (!(t > 0)) return 0;  // negative, zero and NaN
  constexpr double kTwo64 = 18446744073709551616.0;
  if (t >= kTwo64) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(t);
}

void append_timestamp_text(uint64_t ticks, std::string &out) {
  char text[kTimestampTextLength];
  write_timestamp_text(ticks, text);
  out.append(text, kTimestampTextLength);
}

std::optional<uint64_t> read_timestamp_text(std::string_view text) noexcept {
  uint8_t bytes[kTimestampBytes];
  const auto n = base64_url_decode_head(text, bytes);
  if (!n || *n < kTimestampBytes) return std::nullopt;
  uint64_t v = 0;
  for (const uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

}  // namespace nucore
