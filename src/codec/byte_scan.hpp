// Finding separator bytes eight at a time: a word of text is tested for one
// byte value at once, and the set high bits of the result mark exactly the
// bytes that hold it (the lowest bits are the first bytes).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nucore {

// Bit 7 of each byte of the result is set exactly where the byte of w is c:
// the bytes of w ^ c that are zero, found without carries between bytes.
[[nodiscard]] inline uint64_t bytes_equal(uint64_t w, uint8_t c) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  const uint64_t x = w ^ (0x0101010101010101ull * c);
  return ~(((x & kLow7) + kLow7) | x) & ~kLow7;
}

// The n bytes at p (n at most 8) as a word in memory order, the first byte
// lowest; missing bytes are zero.
[[nodiscard]] inline uint64_t load_word(const char *p, size_t n) {
  uint64_t w = 0;
  std::memcpy(&w, p, n < 8 ? n : 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// The byte index of the lowest and the highest mark of a nonzero result.
[[nodiscard]] inline size_t first_marked(uint64_t marks) {
  return static_cast<size_t>(__builtin_ctzll(marks)) / 8;
}
[[nodiscard]] inline size_t last_marked(uint64_t marks) {
  return static_cast<size_t>(63 - __builtin_clzll(marks)) / 8;
}

}  // namespace nucore
