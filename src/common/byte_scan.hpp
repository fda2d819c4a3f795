// Finding separator bytes eight at a time: a word of text is tested for one
// byte value at once, and the set high bits of the result mark exactly the
// bytes that hold it (the lowest bits are the first bytes).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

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

// Bit 7 of each byte of the result is set where the byte of w is below
// 0x20; exact for the lowest such byte, and zero when there is none (a mark
// above the lowest may be spurious).
[[nodiscard]] inline uint64_t bytes_below_space(uint64_t w) {
  return (w - 0x2020202020202020ull) & ~w & 0x8080808080808080ull;
}

// True when marks(word) is nonzero for a word of text: the text is read in
// words of eight bytes, short texts and tails as words of their own bytes
// repeated (so no foreign byte is ever tested). marks must report whether
// any byte of a word is one it looks for.
template <typename Marks>
[[nodiscard]] inline bool any_marked(std::string_view text, Marks &&marks) {
  const char *p = text.data();
  const size_t n = text.size();
  if (n >= 8) {
    for (size_t i = 0; i + 8 <= n; i += 8)
      if (marks(load_word(p + i, 8)) != 0) return true;
    return (n % 8) != 0 && marks(load_word(p + n - 8, 8)) != 0;
  }
  if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return marks(uint64_t{a} | (uint64_t{b} << 32)) != 0;
  }
  if (n == 0) return false;
  const auto b0 = static_cast<uint8_t>(p[0]);
  const auto b1 = static_cast<uint8_t>(p[n / 2]);
  const auto b2 = static_cast<uint8_t>(p[n - 1]);
  const uint64_t three = uint64_t{b0} | (uint64_t{b1} << 8) | (uint64_t{b2} << 16);
  return marks(three | (three << 24) | (uint64_t{b0} << 48) | (uint64_t{b1} << 56)) != 0;
}

}  // namespace nucore
