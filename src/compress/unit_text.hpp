// The unit text of a sensor segment. A unit is split at '/' into pieces; each
// piece (white space trimmed) is [multiplier] name [exponent digits], where a
// multiplier is a leading decimal number. Whole multiples of 10^9, 10^6, 10^3
// and 10 move into a G, M, k or da prefix of the name, names go through the
// compressor's unit codes, and the multiplier is written in Base62 before a
// ",": 1500000000Hz becomes "oc,MHz", m/s2 stays "m/s2".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "compress/compressor.hpp"

namespace nucore {

// The unit text for an empty unit or exactly "unknown".
inline constexpr std::string_view kUnknownUnitText = "Z";

struct NumberPrefix {
  size_t length;  // bytes of text taken by the number
  double value;   // correctly rounded; out-of-range magnitudes give +-inf or +-0
};

// The longest prefix of text that is wholly a number: an optional sign, then
// digits with an optional '.' and fraction (at least one digit in all) and an
// optional exponent ('e' or 'E', optional sign, digits); or, after the
// optional sign, "inf", "infinity" or "nan" in any letter case. Nothing when
// no prefix of at least one character is a number.
[[nodiscard]] std::optional<NumberPrefix> leading_number(std::string_view text);

// text without Unicode white space (the White_Space code points) at either end.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text) noexcept;

// Appends the unit text of unit to out.
void append_unit_text(const Compressor &compressor, std::string_view unit, std::string &out);

[[nodiscard]] inline std::string encode_unit(const Compressor &compressor, std::string_view unit) {
  std::string out;
  append_unit_text(compressor, unit, out);
  return out;
}

}  // namespace nucore
