// bq_auto_decompose_input: the compact line split, in binary form.
#include "abi/deliver.hpp"
#include "brenvolquist_nucore.h"
#include "common/utf8.hpp"
#include "line/decompose.hpp"

// Returns the deliver count of the binary form, or 0 for null or empty text, invalid UTF-8 or a
// line that does not decompose.
extern "C" int32_t bq_auto_decompose_input(const char *text, size_t len, uint8_t *out,
                                           size_t capacity) noexcept {
  if (text == nullptr || len == 0) return 0;
  const std::string_view line(text, len);
  // The UTF-8 check runs first, so decompose_line only ever sees valid text.
  if (!nucore::is_valid_utf8(line)) return 0;
  const auto decomposed = nucore::decompose_line(line);
  if (!decomposed) return 0;
  return nucore::deliver(nucore::decomposed_to_binary(*decomposed), out, capacity);
}
