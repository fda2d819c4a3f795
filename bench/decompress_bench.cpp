#include <benchmark/benchmark.h>

#include <string>

#include "brenvolquist_nucore.h"
#include "codec/base64.hpp"
#include "fact_object.hpp"
#include "frame/packet.hpp"
#include "framed_packet.hpp"
#include "line/fact_json.hpp"

namespace {

// A typical fact: four sensors and a geohash tail.
const std::string kLine =
    "node1.ON.AYvP5Wh7|Temp>OK.C:39sM|RelH>OK.P:6ZcI|L1>OK.n:1mxjW|L2>OK.n:5aQu|&u4pruydqqvj";
constexpr uint32_t kAid = 4242;
constexpr uint32_t kTid = 24;

std::string request(uint64_t ctx_id, uint8_t cmd, std::string_view body) {
  const auto packet = nucore::testing_support::build_packet(cmd, kAid, kTid, "AYvP5lLb", body);
  return R"({"ctx_id":)" + std::to_string(ctx_id) + R"(,"packet_b64":")" +
         nucore::base64_std_encode(packet.value()) + R"("})";
}

int32_t decompress(const std::string &req, char *out, size_t capacity) {
  return bq_fusion_decompress_json_v1(req.data(), req.size(), out, capacity);
}

void run(benchmark::State &state, uint64_t ctx_id, uint8_t cmd, std::string_view body) {
  char out[1024];
  const std::string full = request(ctx_id, BQ_CMD_FULL, kLine);
  if (decompress(full, out, sizeof out) <= 0) state.SkipWithError("FULL not decoded");
  const std::string req = request(ctx_id, cmd, body);
  if (decompress(req, out, sizeof out) <= 0 || out[2] != '_') {
    state.SkipWithError("packet not decoded");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(decompress(req, out, sizeof out));
  state.SetItemsProcessed(state.iterations());
}

void BM_DecompressFull(benchmark::State &state) {
  run(state, 50001, BQ_CMD_FULL, kLine);
}
BENCHMARK(BM_DecompressFull);

void BM_DecompressHeart(benchmark::State &state) {
  run(state, 50002, BQ_CMD_HEART, "");
}
BENCHMARK(BM_DecompressHeart);

// Two of the eight slots change: one sensor's value and another's state.
void BM_DecompressDiff(benchmark::State &state) {
  using namespace std::string_literals;
  run(state, 50003, BQ_CMD_DIFF,
      "\x12\x04"
      "3aQ1\x04OK.F"s);
}
BENCHMARK(BM_DecompressDiff);

void BM_LineToFactJson(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(nucore::testing_support::line_to_fact_json(kLine).write());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LineToFactJson);

}  // namespace
