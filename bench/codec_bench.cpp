#include <benchmark/benchmark.h>

#include <random>
#include <string>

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

void BM_PacketCrc16(benchmark::State &state) {
  std::string packet(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state)
    benchmark::DoNotOptimize(
        nucore::packet_crc16({reinterpret_cast<const uint8_t *>(packet.data()), packet.size()}));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PacketCrc16)->Arg(16)->Arg(80);

// The definition the packet checksum equals: eight shift-and-XOR steps a byte.
void BM_Crc16Bitwise(benchmark::State &state) {
  std::string packet(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state)
    benchmark::DoNotOptimize(nucore::crc16_bitwise(
        {reinterpret_cast<const uint8_t *>(packet.data()), packet.size()}, 0x1021, 0xFFFF));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc16Bitwise)->Arg(16)->Arg(80);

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
