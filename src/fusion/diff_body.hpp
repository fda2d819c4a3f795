// The body of a DIFF packet: a big-endian change mask of ceil(n / 8) bytes
// for a template of n value slots (slot j is bit j from the least
// significant end), then a length byte and the bytes of each flagged slot in
// ascending order.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/result.hpp"

namespace nucore {

// A DIFF carries at most this many value slots, each at most 255 bytes long.
inline constexpr size_t kDiffMaxSlots = 128;
inline constexpr size_t kDiffMaxValueBytes = 255;

// Trivial on purpose: the array of DiffChanges is left unset until read, as
// most DIFFs change a few of its 128 slots.
struct SlotChange {
  size_t slot;
  const char *data;  // view into the packet body
  size_t size;
  [[nodiscard]] std::string_view value() const { return {data, size}; }
};

struct DiffChanges {
  SlotChange items[kDiffMaxSlots];
  size_t count = 0;
};

enum class DiffError : uint8_t { kTooManySlots, kTruncated };

// Reads body against n stored slots into changes (views into body). A
// template of more than 128 slots, or a body that ends inside its mask or a
// flagged value, fails.
// Inline: it runs once per received DIFF, beside the template lookup.
[[nodiscard]] inline Result<void, DiffError> read_diff_body(std::string_view body, size_t n,
                                                            DiffChanges &changes) {
  if (n > kDiffMaxSlots) return failure(DiffError::kTooManySlots);
  const size_t mask_len = (n + 7) / 8;
  if (body.size() < mask_len) return failure(DiffError::kTruncated);
  changes.count = 0;
  size_t pos = mask_len;
  // The flagged slots only, in ascending order; bits past slot n - 1 in the
  // mask's first byte mean nothing.
  for (size_t byte = 0; byte < mask_len; ++byte) {
    unsigned bits = static_cast<uint8_t>(body[mask_len - 1 - byte]);
    if (byte == mask_len - 1 && n % 8 != 0) bits &= (1u << (n % 8)) - 1;
    for (; bits != 0; bits &= bits - 1) {
      const size_t slot = 8 * byte + static_cast<size_t>(std::countr_zero(bits));
      if (pos >= body.size()) return failure(DiffError::kTruncated);
      const size_t len = static_cast<uint8_t>(body[pos++]);
      if (body.size() - pos < len) return failure(DiffError::kTruncated);
      changes.items[changes.count++] = {slot, body.data() + pos, len};
      pos += len;
    }
  }
  return {};
}

}  // namespace nucore
