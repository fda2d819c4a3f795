// Framing and reading packets: header, body and both checksums.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "frame/packet.hpp"
#include "framed_packet.hpp"
#include "line/timestamp_text.hpp"

namespace {

const std::string kDiffBody(
    "\x12\x04"
    "3aQ1\x04OK.F",
    11);
// The six timestamp bytes of "AYvP5lLb".
const uint64_t kTimestamp = *nucore::read_timestamp_text("AYvP5lLb");
const std::string kFullBody =
    "1;node1.ON.AYvP5Wh7|Temp>OK.C:39sM|RelH>OK.P:6ZcI|L1>OK.n:1mxjW|L2>OK.n:5aQu|&u4pruydqqvj";

// Appending into a buffer the caller reuses, as the batch does.
void BM_AppendPacket(benchmark::State &state) {
  const std::string &body = state.range(0) != 0 ? kFullBody : kDiffBody;
  std::string out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(
        nucore::append_packet(out, BQ_CMD_DIFF, 4242, 24, kTimestamp, body).ok());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendPacket)->ArgName("full")->Arg(0)->Arg(1);

void BM_ReadPacket(benchmark::State &state) {
  const std::string packet = *nucore::testing_support::build_packet(
      BQ_CMD_DIFF, 4242, 24, "AYvP5lLb", state.range(0) != 0 ? kFullBody : kDiffBody);
  const auto bytes = std::span(reinterpret_cast<const uint8_t *>(packet.data()), packet.size());
  for (auto _ : state) benchmark::DoNotOptimize(nucore::read_packet(bytes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadPacket)->ArgName("full")->Arg(0)->Arg(1);

}  // namespace
