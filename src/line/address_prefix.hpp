// The address prefix of a compact line: the text before its first ';'. A
// sender puts the device's address there; the rest of the line is the fact.
#pragma once

#include <cstdint>
#include <string_view>

namespace nucore {

// The line after its address prefix and the ';' (the whole line when it has
// no ';').
[[nodiscard]] std::string_view line_after_prefix(std::string_view line) noexcept;

// The address prefix of a line: the text before its first ';', trimmed of
// Unicode white space, read as a decimal u32 with an optional '+'. 0 when
// there is no ';' or the text is not such a number.
[[nodiscard]] uint32_t line_prefix_address(std::string_view raw_input);

}  // namespace nucore
