#include "codec/base62.hpp"

#include <array>

namespace nucore {
namespace {

// 62^k for k = 0..10 (62^11 exceeds 2^64): a magnitude of at least 62^k has
// more than k digits.
constexpr std::array<uint64_t, 11> kPowers = [] {
  std::array<uint64_t, 11> p{};
  p[0] = 1;
  for (size_t k = 1; k < p.size(); ++k) p[k] = p[k - 1] * 62;
  return p;
}();

}  // namespace

size_t base62_write(int64_t value, char *buf) noexcept {
  // Negation through unsigned arithmetic gives 2^63 for the most negative value.
  uint64_t magnitude =
      value < 0 ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  // The digit count first, so the digits go straight to their places from
  // the last one; magnitudes below 2^32 (most sensor values) divide in 32 bits.
  size_t digits = 1;
  while (digits < kPowers.size() && magnitude >= kPowers[digits]) ++digits;
  const size_t n = digits + (value < 0 ? 1 : 0);
  char *p = buf + n;
  while (magnitude > UINT32_MAX) {
    *--p = kBase62Alphabet[magnitude % 62];
    magnitude /= 62;
  }
  auto small = static_cast<uint32_t>(magnitude);
  do {
    *--p = kBase62Alphabet[small % 62];
    small /= 62;
  } while (small != 0);
  if (value < 0) buf[0] = '-';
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
