/*
 * Times bq_fusion_decompress_json_v1 on FULL, HEART and DIFF packets wrapped in JSON requests, and
 * also the line-to-JSON conversion alone. Every packet case first decodes a FULL of kLine on its
 * own ctx_id, so the context holds the state that later packets refer to. Each benchmark takes a
 * distinct ctx_id so that none sees another's state.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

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

// The request holds the ctx_id and the base64 of a packet with a fixed tid and timestamp text.
// Only the many-devices case varies aid from its kAid default.
std::string request(uint64_t ctx_id, uint8_t cmd, std::string_view body, uint32_t aid = kAid) {
  const auto packet = nucore::testing_support::build_packet(cmd, aid, kTid, "AYvP5lLb", body);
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
  // The request is decoded once before timing. A failure, or an answer whose third character is
  // not '_', skips the benchmark instead of timing errors.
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

// The same DIFF in the form hosts send and, members swapped, in a form only
// the general reader takes.
void BM_DecompressDiffGeneralForm(benchmark::State &state) {
  using namespace std::string_literals;
  const auto packet = nucore::testing_support::build_packet(BQ_CMD_DIFF, kAid, kTid, "AYvP5lLb",
                                                            "\x12\x04"
                                                            "3aQ1\x04OK.F"s);
  // Members in the opposite order to what request builds, with ctx_id last.
  const std::string general =
      R"({"packet_b64":")" + nucore::base64_std_encode(packet.value()) + R"(","ctx_id":50004})";
  char out[1024];
  if (decompress(request(50004, BQ_CMD_FULL, kLine), out, sizeof out) <= 0 ||
      decompress(general, out, sizeof out) <= 0 || out[2] != '_') {
    state.SkipWithError("packet not decoded");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(decompress(general, out, sizeof out));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecompressDiffGeneralForm);

// HEARTs of many devices in turn, as an ingestion service receives them:
// each device has a signature of its own (its id in the head), of sensors
// only (the common shape, answered from the signature's plan).
void BM_DecompressHeartManyDevices(benchmark::State &state) {
  const auto devices = static_cast<uint32_t>(state.range(0));
  // The context id depends on the argument, so the 4, 64 and 4096 device runs don't share a
  // context.
  const uint64_t ctx_id = 50100 + devices;
  char out[1024];
  std::vector<std::string> hearts;
  for (uint32_t d = 0; d < devices; ++d) {
    // Swaps in the device id and drops the geohash tail. For d = 7 the line becomes
    // node7.ON.AYvP5Wh7|Temp>...|L2>OK.n:5aQu|, keeping the '|' before the erased '&'.
    std::string line = "node" + std::to_string(d) + kLine.substr(kLine.find('.'));
    line.erase(line.rfind('&'));
    if (decompress(request(ctx_id, BQ_CMD_FULL, line, kAid + d), out, sizeof out) <= 0)
      state.SkipWithError("FULL not decoded");
    hearts.push_back(request(ctx_id, BQ_CMD_HEART, "", kAid + d));
  }
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(decompress(hearts[next], out, sizeof out));
    // Round robin over the devices, wrapping to 0 after the last one.
    next = next + 1 == hearts.size() ? 0 : next + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecompressHeartManyDevices)->Arg(4)->Arg(64)->Arg(4096);

void BM_LineToFactJson(benchmark::State &state) {
  // Converts the line straight to fact JSON with no packet, request or context, isolating the text
  // conversion.
  for (auto _ : state)
    benchmark::DoNotOptimize(nucore::testing_support::line_to_fact_json(kLine).write());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LineToFactJson);

}  // namespace
