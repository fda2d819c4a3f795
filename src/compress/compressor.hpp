// The vocabulary with which facts become compact lines: unit and state codes
// keyed by ASCII-lower-cased name, the value scale and the timestamp switch.
// Read-only once built and shared by every call that uses it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "codec/hash_map.hpp"

namespace nucore {

using CodeTable = StringMap<std::string>;

struct Compressor {
  CodeTable unit_codes;
  CodeTable state_codes;
  int64_t scale = 1;      // 10^scale_exp, scale_exp 0..18
  bool ts_to_ms = false;  // timestamps below 1e11 are seconds, written as milliseconds
};

// 'A'..'Z' to 'a'..'z' in place; every other byte, non-ASCII letters included,
// stays as it is.
void fold_ascii_lower(std::string &name) noexcept;

// The code of name (looked up with ASCII letters folded to lower case), or
// name itself, unfolded, when the table has no such key. The result views
// either the table or name.
[[nodiscard]] std::string_view lookup_code(const CodeTable &table, std::string_view name);

}  // namespace nucore
