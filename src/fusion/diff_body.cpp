/*
 * Reads a DIFF body against n stored slots by testing every slot's mask bit in ascending order;
 * each flagged slot takes a length byte and that many bytes, recorded in changes as a view into
 * body, so body must outlive changes.
 */
#include "fusion/diff_body.hpp"

namespace nucore {

Result<void, DiffError> read_diff_body(std::string_view body, size_t n, DiffChanges &changes) {
  if (n > kDiffMaxSlots) return failure(DiffError::kTooManySlots);
  const size_t mask_len = (n + 7) / 8;
  if (body.size() < mask_len) return failure(DiffError::kTruncated);
  changes.count = 0;
  size_t pos = mask_len;
  for (size_t slot = 0; slot < n; ++slot) {
    // Slot j sits in mask byte mask_len - 1 - j / 8: for n = 10, mask_len is 2 and slot 9 is bit 1
    // of byte 0.
    const auto mask_byte = static_cast<uint8_t>(body[mask_len - 1 - slot / 8]);
    if ((mask_byte >> (slot % 8) & 1) == 0) continue;
    if (pos >= body.size()) return failure(DiffError::kTruncated);
    const size_t len = static_cast<uint8_t>(body[pos++]);
    if (body.size() - pos < len) return failure(DiffError::kTruncated);
    changes.items[changes.count++] = {slot, body.data() + pos, len};
    pos += len;
  }
  return {};
}

}  // namespace nucore
