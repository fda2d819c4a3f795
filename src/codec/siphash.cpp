/*
 * Computes keyed SipHash over byte spans: each whole eight-byte word, then a length-tagged final
 * word, is mixed into a four-word state with CRounds rounds, and DRounds rounds finish it. The
 * process key is drawn from getrandom on the first call of process_hash_key and kept in a
 * function-local static, so every later call gets the same key.
 */
#include "codec/siphash.hpp"

#include <sys/random.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace nucore {
namespace {

inline uint64_t load_le64(const uint8_t *p) {
  uint64_t v = 0;
  // Shifts in from the highest byte down, so p[0] ends lowest: little-endian on any host.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct SipState {
  uint64_t v0, v1, v2, v3;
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
};

SipKey draw_key() {
  uint8_t buf[16];
  size_t got = 0;
  // Keeps reading after a short read until all 16 bytes are filled; EINTR retries, any other error
  // aborts.
  while (got < sizeof buf) {
    const ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no random source: an internal fault
    }
    got += static_cast<size_t>(n);
  }
  return SipKey{load_le64(buf), load_le64(buf + 8)};
}

}  // namespace

template <int CRounds, int DRounds>
uint64_t siphash(SipKey key, std::span<const uint8_t> data) noexcept {
  SipState s{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull,
             key.k0 ^ 0x6c7967656e657261ull, key.k1 ^ 0x7465646279746573ull};
  const size_t n = data.size();
  const uint8_t *p = data.data();
  const size_t whole = n & ~size_t{7};
  for (size_t i = 0; i < whole; i += 8) {
    const uint64_t m = load_le64(p + i);
    s.v3 ^= m;
    for (int r = 0; r < CRounds; ++r) s.round();
    s.v0 ^= m;
  }
  // The length's low byte fills the top byte and the 0 to 7 tail bytes fill from bit 0; for n =
  // 11, the word is 11 << 56 with three tail bytes below.
  uint64_t last = static_cast<uint64_t>(n & 0xFF) << 56;
  for (size_t i = 0; i < (n & 7); ++i) last |= static_cast<uint64_t>(p[whole + i]) << (8 * i);
  s.v3 ^= last;
  for (int r = 0; r < CRounds; ++r) s.round();
  s.v0 ^= last;
  s.v2 ^= 0xFF;
  for (int r = 0; r < DRounds; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

template uint64_t siphash<1, 3>(SipKey, std::span<const uint8_t>) noexcept;
template uint64_t siphash<2, 4>(SipKey, std::span<const uint8_t>) noexcept;

uint64_t siphash13(SipKey key, std::span<const uint8_t> data) noexcept {
  return siphash<1, 3>(key, data);
}
uint64_t siphash24(SipKey key, std::span<const uint8_t> data) noexcept {
  return siphash<2, 4>(key, data);
}

const SipKey &process_hash_key() noexcept {
  static const SipKey key = draw_key();
  return key;
}

}  // namespace nucore
