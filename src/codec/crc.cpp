#include "codec/crc.hpp"

#include <array>
#include <cstring>

#include "common/cpu_features.hpp"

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

// Sixteen bytes at a time by carry-less multiplication, on processors that
// have it. A non-reflected CRC of width w over n bytes is (M + I * x^(8n-w))
// * x^w mod P, with M the bytes read as one polynomial, first byte highest,
// and I the initial register. Cut M from its end into 128-bit chunks, the
// first one short (as if zero-padded in front): chunk c, j chunks from the
// end, adds its high half times x^(128j+64+w) and its low half times
// x^(128j+w), both taken mod P. Those products are independent of each
// other; their XOR, below 63+w bits, is reduced once at the end (Barrett).
// Long inputs first fold four chunks at a time into four running chunks.

// Polynomial arithmetic mod P = x^w + poly on values below x^w.
struct CrcField {
  unsigned width;
  uint64_t poly;

  constexpr uint64_t top() const { return uint64_t{1} << (width - 1); }
  constexpr uint64_t mask() const { return (top() << 1) - 1; }

  // value * x^exponent mod P; a negative exponent multiplies by the inverse
  // of x, which exists because P has a constant term.
  constexpr uint64_t times_x_to(uint64_t value, int exponent) const {
    for (; exponent > 0; --exponent)
      value = (value & top()) ? ((value << 1) & mask()) ^ poly : value << 1;
    for (; exponent < 0; ++exponent)
      value = (value & 1) ? ((value ^ poly) >> 1) | top() : value >> 1;
    return value;
  }

  // floor(x^(64+w) / P) without its top term x^64, by long division.
  constexpr uint64_t barrett_mu_low() const {
    uint64_t rem = poly;  // x^(64+w) - x^64 * P, seen through a w-bit window
    uint64_t q = 0;
    for (int i = 63; i >= 0; --i) {
      const bool carry = (rem & top()) != 0;
      rem = (rem << 1) & mask();
      if (carry) {
        q |= uint64_t{1} << i;
        rem ^= poly;
      }
    }
    return q;
  }
};

// Multipliers as {low half, high half} pairs, in the order the
// multiplications read them.
struct alignas(16) ClmulPair {
  uint64_t low, high;
};

// Inputs of up to this many chunks (112 bytes) multiply every chunk by its
// own multipliers; longer ones fold first, and their last four running
// chunks and up to three whole chunks after them take these multipliers.
constexpr int kDirectChunks = 7;

template <unsigned Width, uint64_t Poly, uint64_t Init>
struct ClmulConstants {
  static constexpr CrcField field{Width, Poly};
  // [j]: the multipliers of a chunk j chunks from the end.
  static constexpr auto chunk = [] {
    std::array<ClmulPair, kDirectChunks> k{};
    for (int j = 0; j < kDirectChunks; ++j)
      k[j] = {field.times_x_to(1, 128 * j + Width), field.times_x_to(1, 128 * j + 64 + Width)};
    return k;
  }();
  // Four chunks further on: times x^512.
  static constexpr ClmulPair fold4{field.times_x_to(1, 512), field.times_x_to(1, 576)};
  static constexpr ClmulPair barrett{field.barrett_mu_low(), Poly};
  // [r]: the initial register's term I * x^(8r-w) mod P, added to a first
  // chunk of r bytes.
  static constexpr auto init_term = [] {
    std::array<uint64_t, 17> t{};
    for (int r = 1; r <= 16; ++r) t[r] = field.times_x_to(Init, 8 * r - static_cast<int>(Width));
    return t;
  }();
};

// pshufb masks: 16 bytes from offset 16 - r read the first r of sixteen
// loaded bytes as a big-endian number (last byte lowest), zeros above.
alignas(16) constexpr uint8_t kReadFirst[32] = {
    15,   14,   13,   12,   11,   10,   9,    8,    7,    6,    5,    4,    3,    2,    1,    0,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};

#define NUCORE_CLMUL_TARGET __attribute__((target("pclmul,ssse3")))

NUCORE_CLMUL_TARGET inline __m128i load_pair(const ClmulPair &k) {
  return _mm_load_si128(reinterpret_cast<const __m128i *>(&k));
}

// Both halves of chunk times their multipliers k, added.
NUCORE_CLMUL_TARGET inline __m128i times_pair(__m128i chunk, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(chunk, k, 0x00), _mm_clmulepi64_si128(chunk, k, 0x11));
}

// Sixteen bytes at p as a big-endian number.
NUCORE_CLMUL_TARGET inline __m128i load_chunk(const uint8_t *p) {
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)),
                          _mm_load_si128(reinterpret_cast<const __m128i *>(kReadFirst)));
}

inline uint64_t load_be64(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

inline uint64_t load_be32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

// The first r bytes of data (1 <= r <= 16, r <= n) as a big-endian number,
// reading nothing outside data[0, n).
NUCORE_CLMUL_TARGET inline __m128i load_first(const uint8_t *data, size_t n, size_t r) {
  if (n >= 16) {
    const __m128i order = _mm_loadu_si128(reinterpret_cast<const __m128i *>(kReadFirst + 16 - r));
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data)), order);
  }
  // n == r: short input, read in overlapping 8- or 4-byte pieces.
  uint64_t high = 0, low;
  if (r >= 8) {
    low = load_be64(data + r - 8);
    high = (load_be64(data) >> 8) >> (8 * (15 - r));
  } else if (r >= 4) {
    low = (load_be32(data) << (8 * r - 32)) | load_be32(data + r - 4);
  } else {
    low = (uint64_t{data[0]} << (8 * (r - 1))) | (uint64_t{data[r / 2]} << (8 * (r - 1 - r / 2))) |
          data[r - 1];
  }
  return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

// The register after data[0, n), n >= 1.
template <unsigned Width, uint64_t Poly, uint64_t Init>
NUCORE_CLMUL_TARGET uint64_t crc_clmul(const uint8_t *data, size_t n) {
  using K = ClmulConstants<Width, Poly, Init>;
  const size_t chunks = (n + 15) / 16;
  const size_t first = n - 16 * (chunks - 1);
  __m128i lead = load_first(data, n, first);
  if constexpr (Init != 0)
    lead = _mm_xor_si128(lead, _mm_cvtsi64_si128(static_cast<long long>(K::init_term[first])));
  const uint8_t *p = data + first;
  size_t left = chunks - 1;  // whole chunks after p
  __m128i sum;
  if (chunks > kDirectChunks) {
    const __m128i fold = load_pair(K::fold4);
    __m128i a0 = lead, a1 = load_chunk(p), a2 = load_chunk(p + 16), a3 = load_chunk(p + 32);
    p += 48;
    left -= 3;
    for (; left >= 4; left -= 4, p += 64) {
      a0 = _mm_xor_si128(times_pair(a0, fold), load_chunk(p));
      a1 = _mm_xor_si128(times_pair(a1, fold), load_chunk(p + 16));
      a2 = _mm_xor_si128(times_pair(a2, fold), load_chunk(p + 32));
      a3 = _mm_xor_si128(times_pair(a3, fold), load_chunk(p + 48));
    }
    sum = _mm_xor_si128(_mm_xor_si128(times_pair(a0, load_pair(K::chunk[left + 3])),
                                      times_pair(a1, load_pair(K::chunk[left + 2]))),
                        _mm_xor_si128(times_pair(a2, load_pair(K::chunk[left + 1])),
                                      times_pair(a3, load_pair(K::chunk[left]))));
  } else {
    sum = times_pair(lead, load_pair(K::chunk[left]));
  }
  for (; left > 0; --left, p += 16)
    sum = _mm_xor_si128(sum, times_pair(load_chunk(p), load_pair(K::chunk[left - 1])));

  // sum = T * x^w + L with T below x^63: the register is T * x^w mod P + L.
  const __m128i barrett = load_pair(K::barrett);
  const __m128i t = _mm_srli_si128(sum, Width / 8);
  const __m128i q = _mm_xor_si128(t, _mm_srli_si128(_mm_clmulepi64_si128(t, barrett, 0x00), 8));
  const __m128i reg = _mm_xor_si128(_mm_clmulepi64_si128(q, barrett, 0x10), sum);
  return static_cast<uint32_t>(_mm_cvtsi128_si32(reg)) & K::field.mask();
}

#undef NUCORE_CLMUL_TARGET

#endif

// A packet checksum of width Width and polynomial Poly from Init: by
// carry-less multiplication where the processor has it, otherwise a byte at
// a time.
template <unsigned Width, uint64_t Poly, uint64_t Init, typename Reg>
[[gnu::always_inline]] inline Reg packet_crc(std::span<const uint8_t> bytes,
                                             Reg (*bytewise)(std::span<const uint8_t>)) noexcept {
#ifdef NUCORE_CRC_CLMUL
  if (kCpuFeatures.clmul && !bytes.empty())
    return static_cast<Reg>(crc_clmul<Width, Poly, Init>(bytes.data(), bytes.size()));
#endif
  return bytewise(bytes);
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
  return packet_crc<8, 0x07, 0x00, uint8_t>(body, packet_crc8_bytewise);
}

uint16_t packet_crc16(std::span<const uint8_t> bytes) noexcept {
  return packet_crc<16, 0x1021, 0xFFFF, uint16_t>(bytes, packet_crc16_bytewise);
}

uint8_t packet_crc8_bytewise(std::span<const uint8_t> body) noexcept {
  uint8_t reg = 0x00;
  for (const uint8_t byte : body) reg = crc8_07_byte(reg, byte);
  return reg;
}

uint16_t packet_crc16_bytewise(std::span<const uint8_t> bytes) noexcept {
  uint16_t reg = 0xFFFF;
  for (const uint8_t byte : bytes) reg = crc16_1021_byte(reg, byte);
  return reg;
}

}  // namespace nucore
