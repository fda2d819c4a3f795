// The count rule shared by every export that answers into a caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace nucore {

// n when out holds at least n bytes (copied), -n when out is null or too
// small (nothing written), 0 when n exceeds INT32_MAX.
[[nodiscard]] inline int32_t deliver(std::span<const uint8_t> result, void *out,
                                     size_t capacity) noexcept {
  const size_t n = result.size();
  if (n > 0x7FFFFFFFu) return 0;
  if (out == nullptr || capacity < n) return -static_cast<int32_t>(n);
  if (n != 0) std::memcpy(out, result.data(), n);
  return static_cast<int32_t>(n);
}

[[nodiscard]] inline int32_t deliver(std::string_view result, void *out, size_t capacity) noexcept {
  return deliver(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(result.data()), result.size()),
      out, capacity);
}

}  // namespace nucore
