#include "codec/crc.hpp"

#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define NUCORE_CRC_CLMUL 1
#endif

namespace nucore {
namespace {

// One byte of the packet CRC-8 (polynomial 0x07) in closed form. The register
// after the byte is a * x^8 mod P for a = reg ^ byte; since x^8 = x^2 + x + 1
// mod P, that is a * (x^2 + x + 1), whose two bits above the byte reduce once
// more the same way. The same value as eight shift-and-XOR steps.
constexpr uint8_t crc8_07_byte(uint8_t reg, uint8_t byte) {
  const unsigned a = static_cast<unsigned>(reg ^ byte);
  const unsigned t = a ^ (a << 1) ^ (a << 2);
  const unsigned high = t >> 8;
  return static_cast<uint8_t>(t ^ high ^ (high << 1) ^ (high << 2));
}

// One byte of the packet CRC-16 (polynomial 0x1021) in the byte-at-a-time
// shift-and-XOR form: the polynomial's terms x^12, x^5 and 1 applied to the
// top byte folded with its own high nibble.
constexpr uint16_t crc16_1021_byte(uint16_t reg, uint8_t byte) {
  unsigned x = static_cast<unsigned>((reg >> 8) ^ byte);
  x ^= x >> 4;
  return static_cast<uint16_t>((reg << 8) ^ (x << 12) ^ (x << 5) ^ x);
}

#ifdef NUCORE_CRC_CLMUL

// Eight bytes at a time by carry-less multiplication (Barrett reduction), on
// processors that have it. With the register folded into the top bits of the
// next eight message bytes read as a 64-bit polynomial T, the register after
// them is T * x^w mod P. Its quotient is q = floor(T * mu / x^64) for
// mu = floor(x^(64+w) / P) = x^64 + mu_low, that is q = T ^ high64(T * mu_low),
// and the remainder is the low w bits of q * P, that is of q * P_low.

// mu_low by long division of x^(64+w) by P = x^w + poly.
constexpr uint64_t barrett_mu_low(unsigned width, uint64_t poly) {
  const uint64_t top = uint64_t{1} << (width - 1);
  const uint64_t mask = (top << 1) - 1;
  uint64_t rem = poly;  // x^(64+w) - x^64 * P, seen through a w-bit window
  uint64_t q = 0;
  for (int i = 63; i >= 0; --i) {
    const bool carry = (rem & top) != 0;
    rem = (rem << 1) & mask;
    if (carry) {
      q |= uint64_t{1} << i;
      rem ^= poly;
    }
  }
  return q;
}

__attribute__((target("pclmul,sse4.1"))) inline uint64_t clmul_low(uint64_t a, uint64_t b) {
  return static_cast<uint64_t>(
      _mm_cvtsi128_si64(_mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(a)),
                                             _mm_cvtsi64_si128(static_cast<long long>(b)), 0)));
}

__attribute__((target("pclmul,sse4.1"))) inline uint64_t clmul_high(uint64_t a, uint64_t b) {
  return static_cast<uint64_t>(
      _mm_extract_epi64(_mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(a)),
                                             _mm_cvtsi64_si128(static_cast<long long>(b)), 0),
                        1));
}

// The register after the whole 8-byte blocks of data; the bytes left over
// are for the byte-at-a-time form.
template <unsigned Width, uint64_t Poly, uint64_t Mu>
__attribute__((target("pclmul,sse4.1"))) uint64_t crc_blocks(const uint8_t *data, size_t blocks,
                                                             uint64_t reg) {
  for (size_t b = 0; b < blocks; ++b) {
    uint64_t chunk;
    std::memcpy(&chunk, data + 8 * b, 8);
    const uint64_t t = __builtin_bswap64(chunk) ^ (reg << (64 - Width));
    const uint64_t q = t ^ clmul_high(t, Mu);
    reg = clmul_low(q, Poly) & ((uint64_t{1} << Width) - 1);
  }
  return reg;
}

bool has_clmul() {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return has;
}

#endif

// A packet checksum of width Width and polynomial Poly from init: whole
// 8-byte blocks by carry-less multiplication where the processor has it, the
// rest a byte at a time in the closed form byte_step.
template <unsigned Width, uint64_t Poly, typename Reg>
[[gnu::always_inline]] inline uint64_t packet_crc(std::span<const uint8_t> bytes, Reg init,
                                                  Reg (*byte_step)(Reg, uint8_t)) noexcept {
  Reg reg = init;
  size_t done = 0;
#ifdef NUCORE_CRC_CLMUL
  if (bytes.size() >= 8 && has_clmul()) {
    done = bytes.size() & ~size_t{7};
    reg = static_cast<Reg>(
        crc_blocks<Width, Poly, barrett_mu_low(Width, Poly)>(bytes.data(), done / 8, reg));
  }
#endif
  for (const uint8_t byte : bytes.subspan(done)) reg = byte_step(reg, byte);
  return reg;
}

}  // namespace

uint8_t crc8_bitwise(std::span<const uint8_t> data, uint8_t poly, uint8_t init) noexcept {
  uint8_t reg = init;
  for (uint8_t byte : data) {
    reg ^= byte;
    for (int bit = 0; bit < 8; ++bit)
      reg = (reg & 0x80) ? static_cast<uint8_t>((reg << 1) ^ poly) : static_cast<uint8_t>(reg << 1);
  }
  return reg;
}

uint16_t crc16_bitwise(std::span<const uint8_t> data, uint16_t poly, uint16_t init) noexcept {
  uint16_t reg = init;
  for (uint8_t byte : data) {
    reg ^= static_cast<uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit)
      reg = (reg & 0x8000) ? static_cast<uint16_t>((reg << 1) ^ poly)
                           : static_cast<uint16_t>(reg << 1);
  }
  return reg;
}

uint8_t packet_crc8(std::span<const uint8_t> body) noexcept {
  return static_cast<uint8_t>(packet_crc<8, 0x07, uint8_t>(body, 0x00, crc8_07_byte));
}

uint16_t packet_crc16(std::span<const uint8_t> bytes) noexcept {
  return static_cast<uint16_t>(packet_crc<16, 0x1021, uint16_t>(bytes, 0xFFFF, crc16_1021_byte));
}

}  // namespace nucore
