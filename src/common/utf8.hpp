// UTF-8 validation (RFC 3629: no overlong forms, no surrogates, at most U+10FFFF).
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace nucore {

// The whole check, for any text; is_valid_utf8 leaves short ASCII texts to
// its inline test.
[[nodiscard]] bool is_valid_utf8_full(std::string_view text) noexcept;

// Most texts of the protocol are short ASCII names and codes: those are
// accepted inline.
[[nodiscard]] inline bool is_valid_utf8(std::string_view text) noexcept {
  const size_t n = text.size();
  const char *p = text.data();
  uint64_t high = 0;  // the top bit of any byte read
  if (n >= 8 && n <= 16) {
    uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
    high = (a | b) & 0x8080808080808080ull;
  } else if (n >= 4 && n < 8) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    high = (a | b) & 0x80808080u;
  } else if (n < 4) {
    for (size_t i = 0; i < n; ++i) high |= static_cast<unsigned char>(p[i]) & 0x80u;
  } else {
    return is_valid_utf8_full(text);
  }
  return high == 0 || is_valid_utf8_full(text);
}

}  // namespace nucore
