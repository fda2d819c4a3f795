// Base62 integer text: alphabet 0-9, a-z, A-Z; an optional leading '-'.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nucore {

inline constexpr std::string_view kBase62Alphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Digit value of c, or -1 when c is not in the alphabet.
[[nodiscard]] constexpr int base62_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 36;
  return -1;
}

// The longest text is 12 characters ("-aZl8N0y58M8").
inline constexpr size_t kBase62MaxText = 12;

// Writes the text of value into buf (at least kBase62MaxText bytes) and
// returns its length. The most negative value is written with magnitude 2^63.
size_t base62_write(int64_t value, char *buf) noexcept;

// Appends the text of value to out.
void base62_append(int64_t value, std::string &out);

// Accepts an optional '-' and one or more digits; wraps modulo 2^64 like the
// exported decoder. Nothing when a character is outside the alphabet.
[[nodiscard]] std::optional<int64_t> base62_parse_wrapping(std::string_view text) noexcept;

}  // namespace nucore
