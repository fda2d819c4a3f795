/*
 * Looks up codes with names folded to ASCII lower case, the form the tables' keys take; the name
 * comes back unchanged when the table is empty or lacks the key.
 */
#include "compress/compressor.hpp"

#include <algorithm>

namespace nucore {
namespace {

constexpr bool is_ascii_upper(char c) {
  return c >= 'A' && c <= 'Z';
}
constexpr char to_ascii_lower(char c) {
  return is_ascii_upper(c) ? static_cast<char>(c + 32) : c;
}

std::string_view found_or(const CodeTable &table, std::string_view key, std::string_view name) {
  const auto it = table.find(key);
  return it == table.end() ? name : std::string_view(it->second);
}

}  // namespace

void fold_ascii_lower(std::string &name) noexcept {
  for (char &c : name) c = to_ascii_lower(c);
}

std::string_view lookup_code(const CodeTable &table, std::string_view name) {
  if (table.empty()) return name;
  // A name with no upper-case letter is already in folded form and is looked up as it stands.
  if (std::none_of(name.begin(), name.end(), is_ascii_upper)) return found_or(table, name, name);
  // Unit and state names are short: fold on the stack, not on the heap.
  constexpr size_t kStackName = 128;
  if (name.size() <= kStackName) {
    char folded[kStackName];
    std::transform(name.begin(), name.end(), folded, to_ascii_lower);
    // The folded copy is only the search key; the result views the table or name.
    return found_or(table, std::string_view(folded, name.size()), name);
  }
  std::string folded(name);
  fold_ascii_lower(folded);
  return found_or(table, folded, name);
}

}  // namespace nucore
