// SipHash-c-d (64-bit output) and the per-process key that every hash map of
// the library is keyed with, so crafted names or ids cannot degrade lookups.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace nucore {

struct SipKey {
  uint64_t k0;
  uint64_t k1;
};

// Generic rounds: SipHash-2-4 is <2, 4>; the maps use SipHash-1-3.
template <int CRounds, int DRounds>
[[nodiscard]] uint64_t siphash(SipKey key, std::span<const uint8_t> data) noexcept;

[[nodiscard]] uint64_t siphash13(SipKey key, std::span<const uint8_t> data) noexcept;
[[nodiscard]] uint64_t siphash24(SipKey key, std::span<const uint8_t> data) noexcept;

// 128 bits drawn once per process from getrandom.
[[nodiscard]] const SipKey &process_hash_key() noexcept;

}  // namespace nucore
