// Unsigned integers as decimal text, two digits at a time: the numbers of
// an answer (timestamps, addresses, sensor values) are written on every
// received packet.
#pragma once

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

// Writes value (below 10^8) as exactly eight digits, zeros in front, at p.
[[gnu::always_inline]] inline void write_eight_digits(char *p, uint32_t value) noexcept {
  for (int k = 3; k >= 0; --k) {
    write_two_digits(p + 2 * k, value % 100);
    value /= 100;
  }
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
