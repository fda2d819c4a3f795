// Equality of short byte strings (names, codes, value texts) without a call
// into the C library: most are a few bytes long, where the call costs more
// than the comparison.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace nucore {

namespace same_bytes_detail {

// Two overlapping words of type Word cover n bytes for sizeof(Word) <= n <=
// 2 * sizeof(Word).
template <typename Word>
[[gnu::always_inline]] inline bool same_ends(const char *p, const char *q, size_t n) noexcept {
  Word a0, a1, b0, b1;
  std::memcpy(&a0, p, sizeof(Word));
  std::memcpy(&a1, p + n - sizeof(Word), sizeof(Word));
  std::memcpy(&b0, q, sizeof(Word));
  std::memcpy(&b1, q + n - sizeof(Word), sizeof(Word));
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

}  // namespace same_bytes_detail

[[nodiscard]] inline bool same_bytes(std::string_view a, std::string_view b) noexcept {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char *p = a.data();
  const char *q = b.data();
  if (n > 16) return std::memcmp(p, q, n) == 0;
  if (n >= 8) return same_bytes_detail::same_ends<uint64_t>(p, q, n);
  if (n >= 4) return same_bytes_detail::same_ends<uint32_t>(p, q, n);
  if (n >= 2) return same_bytes_detail::same_ends<uint16_t>(p, q, n);
  return n == 0 || *p == *q;
}

}  // namespace nucore
