#include "codec/base62.hpp"

namespace nucore {

size_t base62_write(int64_t value, char *buf) noexcept {
  if (value == 0) {
    buf[0] = '0';
    return 1;
  }
  // Negation through unsigned arithmetic gives 2^63 for the most negative value.
  uint64_t magnitude =
      value < 0 ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  char digits[11];
  size_t count = 0;
  while (magnitude != 0) {
    digits[count++] = kBase62Alphabet[magnitude % 62];
    magnitude /= 62;
  }
  size_t n = 0;
  if (value < 0) buf[n++] = '-';
  while (count > 0) buf[n++] = digits[--count];
  return n;
}

void base62_append(int64_t value, std::string &out) {
  char buf[kBase62MaxText];
  out.append(buf, base62_write(value, buf));
}

std::optional<int64_t> base62_parse_wrapping(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t acc = 0;
  for (char c : text) {
    const int d = base62_digit(c);
    if (d < 0) return std::nullopt;
    acc = acc * 62 + static_cast<uint64_t>(d);
  }
  if (negative) acc = uint64_t{0} - acc;
  return static_cast<int64_t>(acc);
}

}  // namespace nucore
