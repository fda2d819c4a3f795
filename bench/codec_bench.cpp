#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include "codec/base62.hpp"
#include "codec/base64.hpp"
#include "codec/crc.hpp"
#include "line/decompose.hpp"

namespace {

void BM_Base62Write(benchmark::State &state) {
  int64_t v = 1700000000123;
  char buf[nucore::kBase62MaxText];
  for (auto _ : state) {
    benchmark::DoNotOptimize(nucore::base62_write(v++, buf));
  }
}
BENCHMARK(BM_Base62Write);

void BM_Base62Parse(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(nucore::base62_parse_wrapping("aZl8N0y58M7"));
}
BENCHMARK(BM_Base62Parse);

// A packet's Base64 as it stands in a receiving request, closing quote
// after it: the plain decoder on the string's text against the run decoder
// that finds the text's end itself. Packets are 16 to 37 bytes.
std::string packet_text(size_t bytes) {
  std::mt19937 rng(static_cast<uint32_t>(bytes));
  std::string packet(bytes, '\0');
  for (char &c : packet) c = static_cast<char>(rng());
  return nucore::base64_std_encode(packet) + "\"}";
}

void BM_Base64StdDecodeHead(benchmark::State &state) {
  const std::string text = packet_text(static_cast<size_t>(state.range(0)));
  uint8_t head[512];
  for (auto _ : state) {
    const std::string_view b64(text.data(), text.find('"'));
    benchmark::DoNotOptimize(nucore::base64_std_decode_head(b64, head));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Base64StdDecodeHead)->Arg(16)->Arg(27)->Arg(37);

void BM_Base64StdDecodeRun(benchmark::State &state) {
  const std::string text = packet_text(static_cast<size_t>(state.range(0)));
  uint8_t head[512];
  for (auto _ : state) {
    benchmark::DoNotOptimize(nucore::base64_std_decode_run(text, head));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Base64StdDecodeRun)->Arg(16)->Arg(27)->Arg(37);

// Packet sizes on the real data are 16-37 bytes, most 22-36.
void crc_sizes(benchmark::internal::Benchmark *b) {
  for (const int64_t size : {16, 24, 32, 37, 64, 256, 1500}) b->Arg(size);
}

std::vector<uint8_t> crc_input(benchmark::State &state) {
  std::vector<uint8_t> bytes(static_cast<size_t>(state.range(0)));
  uint32_t x = 0x9E3779B9;
  for (auto &b : bytes) b = static_cast<uint8_t>((x = x * 1664525 + 1013904223) >> 24);
  return bytes;
}

template <auto Crc>
void BM_Crc(benchmark::State &state) {
  const std::vector<uint8_t> bytes = crc_input(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes.data());
    benchmark::DoNotOptimize(Crc(bytes));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The earlier form, kept as the peer of the packet checksums: one serial
// chain of two dependent carry-less multiplications per eight bytes, the
// rest a byte at a time.
__attribute__((target("pclmul,sse4.1"))) inline __m128i serial_clmul(uint64_t a, uint64_t b) {
  return _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(a)),
                              _mm_cvtsi64_si128(static_cast<long long>(b)), 0);
}

template <unsigned Width, uint64_t Poly>
__attribute__((target("pclmul,sse4.1"))) uint64_t serial_crc(std::span<const uint8_t> bytes,
                                                             uint64_t reg) {
  constexpr uint64_t top = uint64_t{1} << (Width - 1), mask = (top << 1) - 1;
  constexpr uint64_t mu = [] {
    uint64_t rem = Poly, q = 0;
    for (int i = 63; i >= 0; --i) {
      const bool carry = (rem & top) != 0;
      rem = (rem << 1) & mask;
      if (carry) {
        q |= uint64_t{1} << i;
        rem ^= Poly;
      }
    }
    return q;
  }();
  const size_t blocks = bytes.size() / 8;
  for (size_t b = 0; b < blocks; ++b) {
    uint64_t chunk;
    std::memcpy(&chunk, bytes.data() + 8 * b, 8);
    const uint64_t t = __builtin_bswap64(chunk) ^ (reg << (64 - Width));
    const uint64_t q = t ^ static_cast<uint64_t>(_mm_extract_epi64(serial_clmul(t, mu), 1));
    reg = static_cast<uint64_t>(_mm_cvtsi128_si64(serial_clmul(q, Poly))) & mask;
  }
  for (const uint8_t byte : bytes.subspan(8 * blocks)) {
    if constexpr (Width == 16) {  // the closed shift-and-XOR steps of the bytewise forms
      uint64_t x = (reg >> 8) ^ byte;
      x ^= x >> 4;
      reg = ((reg << 8) ^ (x << 12) ^ (x << 5) ^ x) & mask;
    } else {
      const uint64_t t = (reg ^ byte) ^ ((reg ^ byte) << 1) ^ ((reg ^ byte) << 2);
      reg = (t ^ (t >> 8) ^ ((t >> 8) << 1) ^ ((t >> 8) << 2)) & mask;
    }
  }
  return reg;
}

bool serial_supported() {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return has;
}
uint16_t serial_crc16(std::span<const uint8_t> bytes) {
  if (!serial_supported()) return nucore::packet_crc16_bytewise(bytes);
  return static_cast<uint16_t>(serial_crc<16, 0x1021>(bytes, 0xFFFF));
}
uint8_t serial_crc8(std::span<const uint8_t> bytes) {
  if (!serial_supported()) return nucore::packet_crc8_bytewise(bytes);
  return static_cast<uint8_t>(serial_crc<8, 0x07>(bytes, 0x00));
}
BENCHMARK(BM_Crc<serial_crc16>)->Apply(crc_sizes);
BENCHMARK(BM_Crc<serial_crc8>)->Apply(crc_sizes);
#endif

BENCHMARK(BM_Crc<nucore::packet_crc16>)->Apply(crc_sizes);
BENCHMARK(BM_Crc<nucore::packet_crc8>)->Apply(crc_sizes);
BENCHMARK(BM_Crc<nucore::packet_crc16_bytewise>)->Apply(crc_sizes);
BENCHMARK(BM_Crc<nucore::packet_crc8_bytewise>)->Apply(crc_sizes);

// Inputs of Min to Max bytes in a scrambled order, as a receiver meets them
// (whole packets of 16-37 bytes for the CRC-16, bodies of 1-22 bytes for the
// CRC-8): bytes per second over all of them.
template <auto Crc, size_t Min, size_t Max>
void BM_CrcMixedSizes(benchmark::State &state) {
  std::vector<uint8_t> bytes(Max * 64);
  std::vector<std::span<const uint8_t>> packets;
  uint32_t x = 0x9E3779B9;
  for (auto &b : bytes) b = static_cast<uint8_t>((x = x * 1664525 + 1013904223) >> 24);
  size_t total = 0;
  for (size_t i = 0; i < 64; ++i) {
    const size_t len = Min + ((x = x * 1664525 + 1013904223) >> 24) % (Max - Min + 1);
    packets.push_back(std::span<const uint8_t>(bytes).subspan(Max * i, len));
    total += len;
  }
  for (auto _ : state)
    for (const auto packet : packets) {
      benchmark::DoNotOptimize(packet.data());
      benchmark::DoNotOptimize(Crc(packet));
    }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
BENCHMARK(BM_CrcMixedSizes<serial_crc16, 16, 37>);
BENCHMARK(BM_CrcMixedSizes<serial_crc8, 1, 22>);
#endif
BENCHMARK(BM_CrcMixedSizes<nucore::packet_crc16, 16, 37>);
BENCHMARK(BM_CrcMixedSizes<nucore::packet_crc8, 1, 22>);
BENCHMARK(BM_CrcMixedSizes<nucore::packet_crc16_bytewise, 16, 37>);
BENCHMARK(BM_CrcMixedSizes<nucore::packet_crc8_bytewise, 1, 22>);

// The definition the packet checksum equals: eight shift-and-XOR steps a byte.
uint16_t crc16_bitwise_packet(std::span<const uint8_t> bytes) {
  return nucore::crc16_bitwise(bytes, 0x1021, 0xFFFF);
}
BENCHMARK(BM_Crc<crc16_bitwise_packet>)->Arg(16)->Arg(80);

void BM_DecomposeLine(benchmark::State &state) {
  const std::string line =
      "1;node1.ON.AVPAx5ph|Temp>OK.C:39sM|RelH>OK.P:6ZcI|L1>OK.n:1mxjW|L2>OK.n:5aQu|&u4pruydqqvj";
  for (auto _ : state) benchmark::DoNotOptimize(nucore::decompose_line(line));
}
BENCHMARK(BM_DecomposeLine);

// Into a record reused from line to line, values as views into the line.
void BM_DecomposeLineInto(benchmark::State &state) {
  const std::string line =
      "1;node1.ON.AVPAx5ph|Temp>OK.C:39sM|RelH>OK.P:6ZcI|L1>OK.n:1mxjW|L2>OK.n:5aQu|&u4pruydqqvj";
  nucore::DecomposedView view;
  for (auto _ : state) benchmark::DoNotOptimize(nucore::decompose_line_into(line, view));
}
BENCHMARK(BM_DecomposeLineInto);

}  // namespace
