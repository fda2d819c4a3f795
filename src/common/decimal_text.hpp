// Unsigned integers as decimal text, two digits at a time: the numbers of
// an answer (timestamps, addresses, sensor values) are written on every
// received packet.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nucore {

// The most digits of a 64-bit number.
inline constexpr size_t kMaxDecimalDigits = 20;

namespace decimal_detail {

inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

}  // namespace decimal_detail

// The number of decimal digits of value.
[[gnu::always_inline]] inline size_t decimal_digits(uint64_t value) noexcept {
  size_t n = 1;
  for (;;) {
    if (value < 10) return n;
    if (value < 100) return n + 1;
    if (value < 1000) return n + 2;
    if (value < 10000) return n + 3;
    value /= 10000;
    n += 4;
  }
}

// Writes value (below 100) as exactly two digits at p.
[[gnu::always_inline]] inline void write_two_digits(char *p, uint32_t value) noexcept {
  std::memcpy(p, decimal_detail::kDigitPairs + 2 * value, 2);
}

// The eight digits of value (below 10^8), zeros in front, as the bytes of a
// word in memory order, made in registers: the halves of four digits side
// by side in 32-bit lanes, each split into pairs in 16-bit lanes, each pair
// into digits in bytes. The multiplications divide exactly in these ranges
// (x * 10486 >> 20 is x / 100 below 10^4, y * 103 >> 10 is y / 10 below 100),
// and no lane's product reaches the next.
[[gnu::always_inline]] inline uint64_t eight_digits_word(uint32_t value) noexcept {
  const uint64_t halves = (value / 10000) | (uint64_t{value % 10000} << 32);
  const uint64_t hundreds = ((halves * 10486) >> 20) & 0x0000007F0000007Full;
  const uint64_t pairs = ((halves - hundreds * 100) << 16) | hundreds;
  const uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000Full;
  const uint64_t digits = ((pairs - tens * 10) << 8) | tens;
  uint64_t word = digits | 0x3030303030303030ull;
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// Writes value (below 10^8) as exactly eight digits, zeros in front, at p,
// in one store.
[[gnu::always_inline]] inline void write_eight_digits(char *p, uint32_t value) noexcept {
  const uint64_t word = eight_digits_word(value);
  std::memcpy(p, &word, 8);
}

// Writes the digits of value at p, which has room for kMaxDecimalDigits
// bytes; returns the end of the digits. The digits go straight to their
// place, last first (a copy from a scratch buffer would read bytes just
// written one or two at a time, which the processor cannot forward).
[[gnu::always_inline]] inline char *write_decimal(char *p, uint64_t value) noexcept {
  char *const end = p + decimal_digits(value);
  char *q = end;
  const auto pair = [&q](uint32_t two_digits) {
    q -= 2;
    write_two_digits(q, two_digits);
  };
  // Eight digits at a time in 32-bit arithmetic, which divides faster.
  while (value >= 100'000'000) {
    q -= 8;
    write_eight_digits(q, static_cast<uint32_t>(value % 100'000'000));
    value /= 100'000'000;
  }
  auto rest = static_cast<uint32_t>(value);
  while (rest >= 100) {
    pair(rest % 100);
    rest /= 100;
  }
  if (rest >= 10) {
    pair(rest);
  } else {
    *--q = static_cast<char>('0' + rest);
  }
  return end;
}

}  // namespace nucore
