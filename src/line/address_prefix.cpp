/*
 * Splits a compact line at its first kAddressEnd: line_after_prefix drops the prefix and
 * line_prefix_address reads it as a u32. Every refusal reads as 0, so 0 cannot be told from a
 * missing or bad prefix.
 */
#include "line/address_prefix.hpp"

#include <charconv>

#include "compress/unit_text.hpp"
#include "line/grammar.hpp"

namespace nucore {

std::string_view line_after_prefix(std::string_view line) noexcept {
  if (const size_t end = line.find(kAddressEnd); end != std::string_view::npos)
    line.remove_prefix(end + 1);
  return line;
}

uint32_t line_prefix_address(std::string_view raw_input) {
  const size_t end = raw_input.find(kAddressEnd);
  if (end == std::string_view::npos) return 0;
  std::string_view text = trim_unicode_space(raw_input.substr(0, end));
  // Only one '+' is dropped, so "++5" is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  uint32_t aid = 0;
  const auto [last, ec] = std::from_chars(text.data(), text.data() + text.size(), aid);
  // from_chars refuses overflow, and the end check refuses trailing text such as "12x".
  if (ec != std::errc() || last != text.data() + text.size()) return 0;
  return aid;
}

}  // namespace nucore
