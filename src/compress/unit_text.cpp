/*
 * Writes a sensor's unit text. append_unit_text splits the unit at each '/', and append_piece
 * codes each piece. A piece is trimmed of Unicode white space and loses a trailing digit run,
 * which is kept as its exponent. It may then start with a number: number_length checks the grammar
 * and std::from_chars converts it. A number that is a whole multiple of a listed SI power is
 * divided by the first such power, and the prefix joins the name for the code lookup. Output is
 * Base62 number, comma, coded name, exponent.
 */
#include "compress/unit_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

#include "compress/scaled_value.hpp"

namespace nucore {
namespace {

constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

constexpr char to_ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool starts_with_word(std::string_view text, std::string_view lower_word) {
  if (text.size() < lower_word.size()) return false;
  for (size_t i = 0; i < lower_word.size(); ++i)
    if (to_ascii_lower(text[i]) != lower_word[i]) return false;
  return true;
}

size_t skip_digits(std::string_view text, size_t i) {
  while (i < text.size() && is_digit(text[i])) ++i;
  return i;
}

// Where the grammar's number starting at text[0] ends; 0 when there is none.
size_t number_length(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::string_view rest = text.substr(i);
  // "infinity" is tried before "inf", so the longer word is consumed whole; "-Infinity" gives 9.
  if (starts_with_word(rest, "infinity")) return i + 8;
  if (starts_with_word(rest, "inf") || starts_with_word(rest, "nan")) return i + 3;
  const size_t int_end = skip_digits(text, i);
  size_t end = int_end;
  size_t digits = int_end - i;
  if (end < text.size() && text[end] == '.') {
    const size_t frac_end = skip_digits(text, end + 1);
    digits += frac_end - (end + 1);
    end = frac_end;
  }
  // A lone sign or point, such as "+" or ".", is no number.
  if (digits == 0) return 0;
  if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
    size_t exp = end + 1;
    if (exp < text.size() && (text[exp] == '+' || text[exp] == '-')) ++exp;
    const size_t exp_end = skip_digits(text, exp);
    // An 'e' with no digits after it isn't part of the number: "5em" ends at 1, leaving "em" for
    // the name.
    if (exp_end > exp) end = exp_end;
  }
  return end;
}

// The value of a number whose magnitude is beyond the double range, one way
// or the other: +-inf when its decimal exponent is large, +-0 when small.
double out_of_range_value(std::string_view number) {
  const bool negative = number.front() == '-';
  if (number.front() == '-' || number.front() == '+') number.remove_prefix(1);
  const size_t exp_mark = number.find_first_of("eE");
  const std::string_view mantissa = number.substr(0, exp_mark);
  const size_t point = std::min(mantissa.find('.'), mantissa.size());
  const size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return negative ? -0.0 : 0.0;
  // Decimal exponent of the leading non-zero digit.
  int64_t exponent = first < point ? static_cast<int64_t>(point - first - 1)
                                   : -static_cast<int64_t>(first - point);
  if (exp_mark != std::string_view::npos) {
    std::string_view exp_text = number.substr(exp_mark + 1);
    const bool exp_negative = exp_text.front() == '-';
    if (exp_text.front() == '-' || exp_text.front() == '+') exp_text.remove_prefix(1);
    // Capped far beyond any mantissa length, so the sign of the sum holds.
    int64_t written = 0;
    for (char c : exp_text)
      written = std::min<int64_t>(written * 10 + (c - '0'), 1'000'000'000'000'000);
    exponent += exp_negative ? -written : written;
  }
  // This is reached only for results out of range, so a positive exponent means overflow and any
  // other means underflow.
  const double magnitude = exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -magnitude : magnitude;
}

// The White_Space code points, by the length of their UTF-8 form.
bool is_space_1(uint8_t b) {
  return (b >= 0x09 && b <= 0x0D) || b == 0x20;
}
bool is_space_2(uint8_t b0, uint8_t b1) {
  return b0 == 0xC2 && (b1 == 0x85 || b1 == 0xA0);
}
bool is_space_3(uint8_t b0, uint8_t b1, uint8_t b2) {
  if (b0 == 0xE1) return b1 == 0x9A && b2 == 0x80;  // U+1680
  if (b0 == 0xE2 && b1 == 0x80)                     // U+2000..200A, 2028, 2029, 202F
    return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF;
  if (b0 == 0xE2 && b1 == 0x81) return b2 == 0x9F;  // U+205F
  return b0 == 0xE3 && b1 == 0x80 && b2 == 0x80;    // U+3000
}

size_t leading_space(std::string_view t) {
  const auto *p = reinterpret_cast<const uint8_t *>(t.data());
  // Each call strips one code point; trim_unicode_space loops to remove a whole run.
  if (t.size() >= 1 && is_space_1(p[0])) return 1;
  if (t.size() >= 2 && is_space_2(p[0], p[1])) return 2;
  if (t.size() >= 3 && is_space_3(p[0], p[1], p[2])) return 3;
  return 0;
}

size_t trailing_space(std::string_view t) {
  const auto *p = reinterpret_cast<const uint8_t *>(t.data()) + t.size();
  if (t.size() >= 1 && is_space_1(p[-1])) return 1;
  if (t.size() >= 2 && is_space_2(p[-2], p[-1])) return 2;
  if (t.size() >= 3 && is_space_3(p[-3], p[-2], p[-1])) return 3;
  return 0;
}

struct SiPrefix {
  double power;
  std::string_view text;
};
constexpr std::array<SiPrefix, 4> kSiPrefixes = {{{1e9, "G"}, {1e6, "M"}, {1e3, "k"}, {1e1, "da"}}};

// Multipliers this close to a whole number count as whole.
constexpr double kWholeTolerance = 1e-12;

bool near_whole(double v) {
  return std::fabs(v - std::round(v)) <= kWholeTolerance;
}

void append_piece(const Compressor &compressor, std::string_view piece, std::string &out) {
  piece = trim_unicode_space(piece);
  size_t base_end = piece.size();
  while (base_end > 0 && is_digit(piece[base_end - 1])) --base_end;
  const std::string_view base = piece.substr(0, base_end);
  const std::string_view exponent = piece.substr(base_end);

  const auto number = leading_number(base);
  if (!number) {
    out += lookup_code(compressor.unit_codes, base);
    out += exponent;
    return;
  }
  double v = number->value;
  const std::string_view name = base.substr(number->length);
  std::string_view prefix;
  for (const auto &si : kSiPrefixes) {
    // Powers are tried largest first, and only when v reaches them: 5000 becomes 5 with "k", and
    // 1500 fails "k" (1.5) and becomes 150 with "da". Negative values never take a prefix.
    if (v >= si.power && near_whole(v / si.power)) {
      v /= si.power;
      prefix = si.text;
      break;
    }
  }
  // Whole values of at least 1 are written truncated and unscaled. Fractions and values below 1 go
  // through the scaled rounding: 0.5 with scale 100 gives 50.
  const bool whole = std::fabs(v - std::trunc(v)) <= kWholeTolerance && std::fabs(v) >= 1;
  append_scaled(v, compressor.scale, !whole, out);
  out += ',';
  if (prefix.empty()) {
    out += lookup_code(compressor.unit_codes, name);
  } else {
    std::string prefixed;  // short names stay in the string's own storage
    prefixed.reserve(prefix.size() + name.size());
    prefixed += prefix;
    prefixed += name;
    // The prefixed name is looked up as a whole, so "km" needs its own key; without one, "km"
    // itself is written.
    out += lookup_code(compressor.unit_codes, prefixed);
  }
  out += exponent;
}

}  // namespace

std::optional<NumberPrefix> leading_number(std::string_view text) {
  const size_t length = number_length(text);
  if (length == 0) return std::nullopt;
  const std::string_view number = text.substr(0, length);
  // The standard parser takes no '+'.
  const std::string_view parsed = number.front() == '+' ? number.substr(1) : number;
  double value = 0;
  const char *end = parsed.data() + parsed.size();
  const auto [ptr, ec] = std::from_chars(parsed.data(), end, value);
  // from_chars leaves value unset on this error, so the infinity or zero is worked out from the
  // text.
  if (ec == std::errc::result_out_of_range) {
    value = out_of_range_value(number);
  } else if (ec != std::errc{} || ptr != end) {
    return std::nullopt;  // the grammar and the parser agree; not reached
  }
  return NumberPrefix{length, value};
}

std::string_view trim_unicode_space(std::string_view text) noexcept {
  while (const size_t n = leading_space(text)) text.remove_prefix(n);
  while (const size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

void append_unit_text(const Compressor &compressor, std::string_view unit, std::string &out) {
  // Only the exact text "unknown" matches; "Unknown" is coded like any other unit.
  if (unit.empty() || unit == "unknown") {
    out += kUnknownUnitText;
    return;
  }
  size_t start = 0;
  for (;;) {
    const size_t slash = unit.find('/', start);
    if (slash == std::string_view::npos) {
      append_piece(compressor, unit.substr(start), out);
      return;
    }
    append_piece(compressor, unit.substr(start, slash - start), out);
    // For example, "m/s2" gives the pieces "m" and "s2" joined by '/'. An empty piece between two
    // slashes still goes through append_piece.
    out += '/';
    start = slash + 1;
  }
}

}  // namespace nucore
