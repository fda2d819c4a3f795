// SipHash-c-d (64-bit output) and the per-process key that every hash map of
// the library is keyed with, so crafted names or ids cannot degrade lookups.
// Defined here, inline, because every map lookup runs it.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace nucore {

struct SipKey {
  uint64_t k0;
  uint64_t k1;
};

namespace sip_detail {

inline uint64_t load_le64(const uint8_t *p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

struct State {
  uint64_t v0, v1, v2, v3;
  explicit State(SipKey key)
      : v0(key.k0 ^ 0x736f6d6570736575ull),
        v1(key.k1 ^ 0x646f72616e646f6dull),
        v2(key.k0 ^ 0x6c7967656e657261ull),
        v3(key.k1 ^ 0x7465646279746573ull) {}
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  template <int CRounds>
  void compress(uint64_t m) {
    v3 ^= m;
    for (int r = 0; r < CRounds; ++r) round();
    v0 ^= m;
  }
  template <int DRounds>
  uint64_t finish() {
    v2 ^= 0xFF;
    for (int r = 0; r < DRounds; ++r) round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

// 128 bits drawn from getrandom; the process ends when there is no source.
[[nodiscard]] SipKey draw_key() noexcept;

}  // namespace sip_detail

// Generic rounds: SipHash-2-4 is <2, 4>; the maps use SipHash-1-3.
template <int CRounds, int DRounds>
[[nodiscard]] inline uint64_t siphash(SipKey key, std::span<const uint8_t> data) noexcept {
  sip_detail::State s(key);
  const size_t n = data.size();
  const uint8_t *p = data.data();
  const size_t whole = n & ~size_t{7};
  for (size_t i = 0; i < whole; i += 8) s.compress<CRounds>(sip_detail::load_le64(p + i));
  uint64_t last = static_cast<uint64_t>(n & 0xFF) << 56;
  for (size_t i = 0; i < (n & 7); ++i) last |= static_cast<uint64_t>(p[whole + i]) << (8 * i);
  s.compress<CRounds>(last);
  return s.finish<DRounds>();
}

[[nodiscard]] inline uint64_t siphash13(SipKey key, std::span<const uint8_t> data) noexcept {
  return siphash<1, 3>(key, data);
}
[[nodiscard]] inline uint64_t siphash24(SipKey key, std::span<const uint8_t> data) noexcept {
  return siphash<2, 4>(key, data);
}

// SipHash-1-3 of the eight little-endian bytes of v: the same value as
// siphash13 over those bytes, without going through memory.
[[nodiscard]] inline uint64_t siphash13_u64(SipKey key, uint64_t v) noexcept {
  sip_detail::State s(key);
  s.compress<1>(v);
  s.compress<1>(uint64_t{8} << 56);
  return s.finish<3>();
}

// 128 bits drawn once per process from getrandom.
[[nodiscard]] inline const SipKey &process_hash_key() noexcept {
  static const SipKey key = sip_detail::draw_key();
  return key;
}

}  // namespace nucore
