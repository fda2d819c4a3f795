// The vocabulary with which facts become compact lines: unit and state codes
// keyed by ASCII-lower-cased name, the value scale and the timestamp switch.
// Read-only once built and shared by every call that uses it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/hash_map.hpp"
#include "common/same_bytes.hpp"

namespace nucore {

using CodeTable = StringMap<std::string>;

// A name exactly as the registry blob spelled it, with the text it gives.
struct KnownText {
  std::string name;
  std::string text;
};

struct Compressor {
  CodeTable unit_codes;
  CodeTable state_codes;
  int64_t scale = 1;      // 10^scale_exp, scale_exp 0..18
  bool ts_to_ms = false;  // timestamps below 1e11 are seconds, written as milliseconds
  // Hosts send the names they registered: those names, as spelled in the
  // blob, with their state code and their whole unit text, so that an equal
  // name needs no hash lookup or unit parse. Filled for small registries
  // only (they are searched in order); empty lists change nothing.
  std::vector<KnownText> known_states;
  std::vector<KnownText> known_units;
};

// Registries with more names than this per table keep no known texts.
inline constexpr size_t kMaxKnownTexts = 16;

// The known text of name, if the list holds it.
[[nodiscard]] inline const std::string *known_text(const std::vector<KnownText> &known,
                                                   std::string_view name) {
  for (const KnownText &k : known)
    if (same_bytes(k.name, name)) return &k.text;
  return nullptr;
}

// 'A'..'Z' to 'a'..'z' in place; every other byte, non-ASCII letters included,
// stays as it is.
void fold_ascii_lower(std::string &name) noexcept;

// The code of name (looked up with ASCII letters folded to lower case), or
// name itself, unfolded, when the table has no such key. The result views
// either the table or name.
[[nodiscard]] std::string_view lookup_code(const CodeTable &table, std::string_view name);

}  // namespace nucore
