// The timestamp of a compact line: the low 48 bits of the fact's time as
// eight URL-safe Base64 characters (six bytes, no padding). A packet carries
// the same six bytes; a receiver reads the first six bytes of any strict
// URL-safe Base64 text of at least that length.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace nucore {

inline constexpr size_t kTimestampBytes = 6;
inline constexpr size_t kTimestampTextLength = 8;
inline constexpr uint64_t kTimestampMask = (uint64_t{1} << 48) - 1;

// The timestamp as written, before its low 48 bits are taken: seconds below
// 1e11 become milliseconds when ts_to_ms is on; then truncation toward zero,
// with negative values and NaN giving 0 and values from 2^64 up the largest
// (inline: every line sent takes one).
[[nodiscard]] inline uint64_t timestamp_ticks(double timestamp, bool ts_to_ms) noexcept {
  // Seconds since 1970 stay below this until the year 5138; milliseconds
  // pass it from 1973 on.
  constexpr double kSecondsLimit = 1e11;
  constexpr double kTwo64 = 18446744073709551616.0;
  double t = timestamp;
  if (ts_to_ms && t < kSecondsLimit) t *= 1000;
  t = std::trunc(t);
  if (!(t > 0)) return 0;  // negative, zero and NaN
  if (t >= kTwo64) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(t);
}

// The eight characters of the low 48 bits of ticks, written at out (inline:
// every line sent and every fact received writes one).
inline void write_timestamp_text(uint64_t ticks, char *out) noexcept {
  static constexpr char kUrlAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (size_t i = 0; i < kTimestampTextLength; ++i)
    out[i] = kUrlAlphabet[(ticks >> (6 * (kTimestampTextLength - 1 - i))) & 63];
}

// The same appended to out.
void append_timestamp_text(uint64_t ticks, std::string &out);

// The 48-bit value of the first six bytes of text; nothing when text is not
// strict URL-safe Base64 of at least six bytes.
[[nodiscard]] std::optional<uint64_t> read_timestamp_text(std::string_view text) noexcept;

}  // namespace nucore
